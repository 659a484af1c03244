// TV discovery: Bonjour result sets from a fake browser, the network search through a fake
// search, TVs added by address probed at fake information pages, and the timers in virtual time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "Kit/FakeTV.h"
#include "PlatformModelTest.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {
namespace {

using json = nlohmann::json;
using test::FakeInfoPage;

const std::string idA = "00112233445566778899aabbccddeeff";
const std::string idB = "ffeeddccbbaa99887766554433221100";

// The model's side of the fake browser and the fake network search; shared with their tasks.
struct FakeDiscovery {
    std::mutex mu;
    std::map<std::string, ServiceBrowser::Handler> browsers;  // by service type
    std::map<std::string, bool> wantTXT;
    std::vector<CastAddressFinder::Device> answer;
    int searches = 0;

    int searchCount() {
        std::lock_guard lk(mu);
        return searches;
    }
};

BrowseResult service(const std::string& name, std::optional<TXTRecord> txt = TXTRecord{},
                     const std::string& type = "_googlecast._tcp") {
    return BrowseResult{Endpoint::service(name, type, "local"), std::move(txt)};
}

class DiscoveryTest : public test::PlatformModelTest {
protected:
    void adjust(AppModel::Platform& p) override {
        p.browse = [d = discovery](const std::string& type, bool txt, ServiceBrowser::Handler h) {
            std::lock_guard lk(d->mu);
            d->browsers[type] = std::move(h);
            d->wantTXT[type] = txt;
            return std::shared_ptr<ServiceBrowser>();
        };
        p.discoverTVs = [d = discovery] {
            std::lock_guard lk(d->mu);
            ++d->searches;
            return d->answer;
        };
    }
    // Hands a whole result set to the model as the browser would, and lets the main queue run.
    void deliver(const std::vector<BrowseResult>& results, const std::string& type = "_googlecast._tcp") {
        ServiceBrowser::Handler h;
        {
            std::lock_guard lk(discovery->mu);
            h = discovery->browsers.at(type);
        }
        h(results);
        test::drainEvents();
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& d : model->devices()) out.push_back(d.id);
        return out;
    }
    // Runs the network search once with this answer and waits for its merge.
    void search(std::vector<CastAddressFinder::Device> answer) {
        {
            std::lock_guard lk(discovery->mu);
            discovery->answer = std::move(answer);
        }
        int before = discovery->searchCount();
        model->networkSearch();
        ASSERT_TRUE(test::runEventsUntil([&] { return discovery->searchCount() > before; }));
        test::drainEvents(0.2);
    }
    std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
};

TEST_F(DiscoveryTest, BonjourResultsBecomeDevicesByTheirRecords) {
    auto m = make();
    m->startBrowsing();
    m->startAirPlayBrowsing();
    EXPECT_TRUE(discovery->wantTXT.at("_googlecast._tcp"));
    EXPECT_FALSE(discovery->wantTXT.at("_airplay._tcp"));
    const std::string upper = "Chromecast-00112233445566778899AABBCCDDEEFF";
    deliver({
        service(upper, TXTRecord{{"fn", "Kitchen"}, {"md", "Chromecast Ultra"}, {"ca", "4101"}}),
        service("Even-" + idB, TXTRecord{{"fn", "Speaker"}, {"ca", "4100"}}),
        service("Text", TXTRecord{{"fn", "Text ca"}, {"ca", "abc"}}),
        service("Empty", TXTRecord{{"fn", "Empty ca"}, {"ca", ""}}),
        service("Minus", TXTRecord{{"fn", "Minus three"}, {"ca", "-3"}}),
        service("Plus", TXTRecord{{"fn", "Plus four"}, {"ca", "+4"}}),
        service("Huge", TXTRecord{{"fn", "Huge ca"}, {"ca", "99999999999999999998"}}),
        service("Short-0011223344556677889aabbccddeeff"),
        service("Long-00112233445566778899aabbccddeeff0"),
        service("NotHex-0011223344556677889gaabbccddeeff"),
        service("Bare", std::nullopt),
    });
    std::map<std::string, CastDevice> byID;
    for (const auto& d : m->devices()) byID[d.id] = d;
    EXPECT_EQ(byID.size(), 9u);  // the even "ca" values are left out
    EXPECT_FALSE(byID.count("Even-" + idB));
    EXPECT_FALSE(byID.count("Plus"));
    const CastDevice& k = byID.at(upper);
    EXPECT_EQ(k.name, "Kitchen");
    EXPECT_EQ(k.model, "Chromecast Ultra");
    EXPECT_EQ(k.castID, idA);
    EXPECT_EQ(k.endpoint, Endpoint::service(upper, "_googlecast._tcp", "local"));
    for (const char* kept : {"Text", "Empty", "Minus", "Huge"}) EXPECT_TRUE(byID.count(kept)) << kept;
    for (const char* noID : {"Short-0011223344556677889aabbccddeeff", "Long-00112233445566778899aabbccddeeff0",
                             "NotHex-0011223344556677889gaabbccddeeff"})
        EXPECT_FALSE(byID.at(noID).castID) << noID;
    EXPECT_EQ(byID.at("Bare").name, "Bare");
    EXPECT_FALSE(byID.at("Bare").model);

    // A TV that leaves the network leaves the list.
    deliver({service("Bare", std::nullopt)});
    EXPECT_EQ(ids(), (std::vector<std::string>{"Bare"}));
}

TEST_F(DiscoveryTest, TheListIsSortedByNameAndTheSelectionFollowsIt) {
    auto m = make();
    m->startBrowsing();
    m->setSelectedDevice("gone");
    deliver({service("1", TXTRecord{{"fn", "bedroom TV"}}), service("2", TXTRecord{{"fn", "Twin"}}),
             service("3", TXTRecord{{"fn", "Attic TV"}}), service("4", TXTRecord{{"fn", "Twin"}})});
    EXPECT_EQ(ids(), (std::vector<std::string>{"3", "1", "2", "4"}));
    // The selected TV was not listed: the first one is selected and saved.
    EXPECT_EQ(m->selectedDevice(), "3");
    EXPECT_EQ(settings().string("device"), "3");

    m->setSelectedDevice("4");
    deliver({service("4", TXTRecord{{"fn", "Twin"}}), service("1", TXTRecord{{"fn", "bedroom TV"}})});
    EXPECT_EQ(m->selectedDevice(), "4");  // still listed: it stays

    deliver({});
    EXPECT_TRUE(m->devices().empty());
    EXPECT_FALSE(m->selectedDevice());
    EXPECT_FALSE(settings().contains("device"));

    // While the demonstration state is shown, nothing is merged.
    m->setDemoMedia(true);
    deliver({service("5")});
    EXPECT_TRUE(m->devices().empty());
}

TEST_F(DiscoveryTest, NetworkSearchAddsTVsThatBonjourDoesNotList) {
    auto m = make();
    m->startBrowsing();
    deliver({service("Living-" + idA, TXTRecord{{"fn", "Living Room"}})});

    search({});  // nothing found changes nothing
    EXPECT_EQ(ids(), (std::vector<std::string>{"Living-" + idA}));

    search({{"127.0.0.5", "Living Room", idA}, {"127.0.0.6", "Bedroom", idB}, {"127.0.0.7", "No id", ""},
            {"127.0.0.8", "No id either", ""}});
    // The TV that Bonjour lists too is shown once, under its Bonjour entry.
    EXPECT_EQ(ids(), (std::vector<std::string>{"ip:127.0.0.6", "Living-" + idA, "ip:127.0.0.7", "ip:127.0.0.8"}));
    const CastDevice& bedroom = m->devices()[0];
    EXPECT_EQ(bedroom.name, "Bedroom");
    EXPECT_EQ(bedroom.castID, idB);
    EXPECT_FALSE(bedroom.model);
    EXPECT_EQ(bedroom.endpoint, Endpoint::hostPort("127.0.0.6", 8009));

    // A TV known by its id keeps its first address; when Bonjour loses it, the search's entry shows.
    search({{"127.0.0.9", "Bedroom", idB}});
    EXPECT_EQ(m->devices()[0].id, "ip:127.0.0.6");
    deliver({});
    EXPECT_EQ(ids(), (std::vector<std::string>{"ip:127.0.0.6", "ip:127.0.0.5", "ip:127.0.0.7", "ip:127.0.0.8"}));

    // Later searches find the TVs without an id again: each address stays one entry, with the
    // name it answers with now.
    for (int i = 0; i < 3; ++i) search({{"127.0.0.7", "Renamed " + std::to_string(i), ""}});
    EXPECT_EQ(ids(), (std::vector<std::string>{"ip:127.0.0.6", "ip:127.0.0.5", "ip:127.0.0.8", "ip:127.0.0.7"}));
    EXPECT_EQ(m->devices()[3].name, "Renamed 2");
}

TEST_F(DiscoveryTest, SearchesRunAfterFourSecondsThenEveryTwentyWhileNeeded) {
    VirtualClock clock;
    auto m = make();
    m->startBrowsing();
    auto searchesAfter = [&](double seconds) {
        clock.advance(seconds);
        test::drainEvents();
        clock.settle();
        test::drainEvents();
        return discovery->searchCount();
    };
    EXPECT_EQ(searchesAfter(3.9), 0);
    EXPECT_EQ(searchesAfter(0.1), 1);   // 4 s: whatever Bonjour found
    EXPECT_EQ(searchesAfter(16.0), 2);  // 20 s: nothing from Bonjour, idle
    m->setPhase(AppModel::Phase::connecting);
    EXPECT_EQ(searchesAfter(20.0), 2);  // 40 s: a cast runs
    m->setPhase(AppModel::Phase::idle);
    EXPECT_EQ(searchesAfter(20.0), 3);  // 60 s
    deliver({service("TV")});
    EXPECT_EQ(searchesAfter(20.0), 3);  // 80 s: Bonjour has found a TV
    EXPECT_EQ(searchesAfter(100.0), 3);
}

class AddressTest : public DiscoveryTest {
protected:
    // Adds and waits for the probe's answer to be applied.
    void add(const std::string& typed, bool interactive = true) {
        auto before = model->devices();
        auto error = model->lastError();
        model->addDevice(typed, interactive);
        test::runEventsUntil([&] { return model->devices() != before || model->lastError() != error; }, 20);
    }
    FakeInfoPage tv{"", FakeInfoPage::body("00112233-4455-6677-8899-AABBCCDDEEFF", "Den TV")};
};

TEST_F(AddressTest, ATypedAddressIsProbedSavedAndSelected) {
    auto m = make();
    m->setLastError("earlier");
    add("  " + tv.host() + " \n");
    ASSERT_EQ(m->devices().size(), 1u);
    const CastDevice& d = m->devices()[0];
    EXPECT_EQ(d.id, "ip:" + tv.host());
    EXPECT_EQ(d.name, "Den TV");
    EXPECT_EQ(d.castID, idA);
    EXPECT_EQ(d.endpoint, Endpoint::hostPort(tv.host(), 8009));
    EXPECT_EQ(m->selectedDevice(), d.id);
    EXPECT_FALSE(m->lastError());
    EXPECT_EQ(settings().value("manualTVs"), json::array({tv.host()}));

    // The same address again: one entry, one device.
    m->setSelectedDevice(std::nullopt);
    m->addDevice(tv.host(), true);
    ASSERT_TRUE(test::runEventsUntil([&] { return m->selectedDevice().has_value(); }));
    EXPECT_EQ(m->devices().size(), 1u);
    EXPECT_EQ(settings().value("manualTVs"), json::array({tv.host()}));

    // Nothing typed: nothing happens.
    m->addDevice(" \t\n", true);
    test::drainEvents(0.3);
    EXPECT_FALSE(m->lastError());
}

TEST_F(AddressTest, ATVThatBonjourAlsoListsIsSelectedUnderItsBonjourEntry) {
    auto m = make();
    m->startBrowsing();
    deliver({service("Den-" + idA, TXTRecord{{"fn", "Den TV"}}), service("Other", TXTRecord{{"fn", "Attic"}})});
    m->setSelectedDevice("Other");
    m->addDevice(tv.host(), true);
    ASSERT_TRUE(test::runEventsUntil([&] { return m->selectedDevice() == "Den-" + idA; }));
    EXPECT_EQ(ids(), (std::vector<std::string>{"Other", "Den-" + idA}));
}

TEST_F(AddressTest, AnAddressWithoutATVIsAnErrorOnlyWhenTyped) {
    FakeInfoPage silent("", "not a TV");
    auto m = make();
    add(silent.host());
    EXPECT_EQ(m->lastError(),
              "No Chromecast-enabled TV answered at " + silent.host() + ". Check the address and that the TV is on.");
    EXPECT_FALSE(settings().contains("manualTVs"));

    // Saved addresses are probed at start: an answering one is listed, a silent one kept quietly.
    m->setLastError(std::nullopt);
    settings().set("manualTVs", json::array({" " + silent.host(), tv.host(), 7, ""}));
    m->startBrowsing();
    ASSERT_TRUE(test::runEventsUntil([&] { return !m->devices().empty(); }));
    EXPECT_EQ(ids(), (std::vector<std::string>{"ip:" + tv.host()}));
    test::runEventsUntil([&] { return silent.requests() > 0; }, 10);
    test::drainEvents(0.3);
    EXPECT_FALSE(m->lastError());
    EXPECT_EQ(settings().value("manualTVs"), json::array({" " + silent.host(), tv.host(), 7, ""}));
}

TEST_F(AddressTest, TheAddDialogAddsWhatWasTyped) {
    auto m = make();
    int activated = 0;
    m->dialogs.activate = [&] { ++activated; };
    m->dialogs.askTVAddress = [] { return std::optional<std::string>(); };  // cancelled
    m->promptAddDevice();
    test::drainEvents(0.2);
    EXPECT_TRUE(m->devices().empty());
    m->dialogs.askTVAddress = [&] { return std::optional<std::string>(tv.host()); };
    m->promptAddDevice();
    ASSERT_TRUE(test::runEventsUntil([&] { return m->devices().size() == 1; }));
    EXPECT_EQ(m->selectedDevice(), "ip:" + tv.host());
    EXPECT_EQ(activated, 2);
}

TEST_F(DiscoveryTest, AirPlayNamesAreDistinctSortedAndLeaveOutThisComputer) {
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    auto m = make();
    m->startAirPlayBrowsing();
    deliver({service("Den", std::nullopt, "_airplay._tcp"), service(host, std::nullopt, "_airplay._tcp"),
             BrowseResult{Endpoint::service("Den", "_airplay._tcp", "other"), std::nullopt},
             service("Attic", std::nullopt, "_airplay._tcp"), service("attic", std::nullopt, "_airplay._tcp")},
            "_airplay._tcp");
    EXPECT_EQ(m->airPlayDevices(), (std::vector<std::string>{"Attic", "Den", "attic"}));
}

}  // namespace
}  // namespace mira
