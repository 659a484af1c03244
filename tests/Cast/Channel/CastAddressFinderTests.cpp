/*
 * Exercises the search for a TV's IPv4 address, from reading the id out of a service name to the
 * calls that probe and search for it. The fixture gives each test a private settings file and a
 * list of search targets that starts with a silent loopback socket. Fakes play the network: a
 * responder answers the search, and an information page at the same address says which TV lives
 * there. The target list is process-wide, so a test calls searchAt() with its responders before it
 * starts a search, and TearDown clears the list again.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "Cast/Channel/CastAddressFinder.h"
#include "Kit/ChildProcess.h"
#include "Kit/FakeTV.h"
#include "Platform/Runtime/Defaults.h"

namespace mira {
namespace {

using test::FakeInfoPage;
using test::FakeSsdpResponder;

// Both ids are in the 32-digit form that castID() accepts, so "Chromecast-" plus one of them is a
// service name with an id. idA sorts before idB, which the order expected in the discover test
// relies on.
constexpr const char* idA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
constexpr const char* idB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";

class CastAddressFinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Defaults::useFileForTesting(dir.path() / "defaults.json");
        // A loopback socket that never answers stands in for the multicast group.
        quiet = test::bindLoopback({1900}, SOCK_DGRAM);
        // Leaves the silent socket as the sole target, so a search started without a further
        // searchAt() call hears from nobody.
        searchAt({});
    }
    void TearDown() override {
        for (int fd : quiet.fds) ::close(fd);
        CastAddressFinder::setSearchTargetsForTesting({});
    }
    // Replaces the whole target list instead of adding to it, with the silent socket first. Host
    // and port are read out here, so the pointers are not kept by this method.
    void searchAt(const std::vector<const FakeSsdpResponder*>& responders) {
        std::vector<CastAddressFinder::Target> targets{{quiet.host, 1900}};
        for (auto* r : responders) targets.push_back({r->host(), r->port()});
        CastAddressFinder::setSearchTargetsForTesting(targets);
    }
    // Turns the callback into a blocking call. Running past ten seconds only records a failure:
    // get() then goes on waiting, so the promise that the callback uses by reference stays alive
    // until the answer is set.
    static std::optional<std::string> find(const std::string& service) {
        std::promise<std::optional<std::string>> done;
        auto answer = done.get_future();
        CastAddressFinder::find(service, [&](std::optional<std::string> ip) { done.set_value(ip); });
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    }
    // Gives 0 when the file does not exist. The tests use the number as a sign of writing: it
    // changes when a new file takes the old one's place.
    ino_t defaultsInode() const {
        struct stat st {};
        return ::stat((dir.path() / "defaults.json").c_str(), &st) == 0 ? st.st_ino : 0;
    }

    test::TempDir dir;
    test::LoopbackBinding quiet;
};

TEST(CastAddressFinderCastID, TakesTheLastPieceWhenItIsThirtyTwoHexDigits) {
    // The id is the last piece between dashes that is not empty, in lower case.
    // "Google-TV-Streamer-" plus an id plus "--" still gives the id because the empty pieces at
    // the end are passed over, while "---" has no piece at all. Lengths of 31 and 33 are refused,
    // so a longer run of digits is not cut down to fit.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Chromecast-0123456789ABCDEFabcdef0123456789", "0123456789abcdefabcdef0123456789"},
        {"Google-TV-Streamer-0123456789abcdef0123456789abcdef--", "0123456789abcdef0123456789abcdef"},
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"Chromecast-0123456789abcdef0123456789abcde", std::nullopt},    // 31 characters
        {"Chromecast-0123456789abcdef0123456789abcdeg", std::nullopt},  // a g
        {"Chromecast-0123456789abcdef0123456789abcdef0", std::nullopt},
        {"Living Room TV", std::nullopt},
        {"", std::nullopt},
        {"---", std::nullopt},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(CastAddressFinder::castID(name), id) << name;
}

TEST_F(CastAddressFinderTest, RemembersOnlyNewIPv4Addresses) {
    CastAddressFinder::remember("TV-1", "fe80::1");
    CastAddressFinder::remember("TV-1", "localhost");
    // Inode 0 means that the settings file was never created: the IPv6 address and the host name
    // were refused before any write.
    EXPECT_EQ(defaultsInode(), 0u) << "nothing written";
    EXPECT_EQ(CastAddressFinder::cached("TV-1"), std::nullopt);

    CastAddressFinder::remember("TV-1", "192.168.1.20");
    CastAddressFinder::remember("TV-2", "192.168.1.21");
    // Taken after both additions, so the comparison below covers just the repeated address.
    ino_t written = defaultsInode();
    CastAddressFinder::remember("TV-1", "192.168.1.20");
    EXPECT_EQ(defaultsInode(), written) << "the same address is not written again";
    CastAddressFinder::remember("TV-1", "192.168.1.30");
    EXPECT_EQ(CastAddressFinder::cached("TV-1"), "192.168.1.30");
    EXPECT_EQ(CastAddressFinder::cached("TV-2"), "192.168.1.21");
}

TEST_F(CastAddressFinderTest, CacheWithANonTextValueCountsAsEmpty) {
    // One value that is not text spoils the whole dictionary: TV-1 has a good address but is not
    // found because TV-2 holds the number 7. The next remember() starts from an empty dictionary,
    // so TV-3 is then the only entry.
    Defaults::standard().set("castDeviceIPv4", {{"TV-1", "10.0.0.5"}, {"TV-2", 7}});
    EXPECT_EQ(CastAddressFinder::cached("TV-1"), std::nullopt);
    CastAddressFinder::remember("TV-3", "10.0.0.9");
    EXPECT_EQ(Defaults::standard().object("castDeviceIPv4"), nlohmann::json({{"TV-3", "10.0.0.9"}}));
    Defaults::standard().set("castDeviceIPv4", "not a dictionary");
    EXPECT_EQ(CastAddressFinder::cached("TV-3"), std::nullopt);
}

TEST_F(CastAddressFinderTest, InfoReadsNameAndIdFromTheInformationPage) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::optional<CastAddressFinder::Info> expected;
    };
    // The id decides whether there is a result: without a text in ssdp_udn there is none. The name
    // is optional, and an empty, missing or non-text one becomes "Cast device". "AB-CD" comes back
    // as "abcd", so dashes are dropped, letters are lowered and a length of 32 is not demanded
    // here. The oversized body is valid JSON with an id, so its size alone, 70000 bytes of padding
    // against a limit of 65536, makes it fail.
    const Case cases[] = {
        {"usual page", FakeInfoPage::body(idA, "Living Room"), 200, CastAddressFinder::Info{"Living Room", idA}},
        {"no name", FakeInfoPage::body(idA, ""), 200, CastAddressFinder::Info{"Cast device", idA}},
        {"name not a text", R"({"ssdp_udn":"AB-CD","name":5})", 200, CastAddressFinder::Info{"Cast device", "abcd"}},
        {"status not examined", FakeInfoPage::body(idB, "Bedroom"), 404, CastAddressFinder::Info{"Bedroom", idB}},
        {"no ssdp_udn", R"({"name":"Router"})", 200, std::nullopt},
        {"ssdp_udn not a text", R"({"ssdp_udn":12})", 200, std::nullopt},
        {"not an object", R"(["ssdp_udn"])", 200, std::nullopt},
        {"not JSON", "<html>printer</html>", 200, std::nullopt},
        {"larger than 64 KiB", R"({"ssdp_udn":"AB","pad":")" + std::string(70000, 'x') + "\"}", 200, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInfoPage page("", c.body, c.status);
        EXPECT_EQ(CastAddressFinder::info(page.host(), 1.5), c.expected);
        if (c.status == 200 && c.expected) {
            // Comparing the whole list also shows that a single request was made.
            EXPECT_EQ(page.requestLines(), std::vector<std::string>{"GET /setup/eureka_info?params=name HTTP/1.1"});
        }
    }
}

TEST_F(CastAddressFinderTest, InfoGivesUpWithinItsTimeOut) {
    FakeInfoPage page("", FakeInfoPage::body(idA, "Slow"));
    // The page's delay is ten times the 0.5 second time-out. The bound of 1.5 seconds leaves a
    // slow machine a second to spare, yet stays far below the delay, so waiting for the page would
    // fail the test.
    page.setDelay(5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CastAddressFinder::info(page.host(), 0.5), std::nullopt);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
    // Addresses that would change the request are refused without asking anybody.
    for (const char* bad : {"", "10.0.0.1/evil?x=", "10.0.0.1:80", "a b"}) EXPECT_EQ(CastAddressFinder::info(bad, 0.5), std::nullopt) << bad;
}

TEST_F(CastAddressFinderTest, SearchListsEachResponderOnceAndSendsBothTargets) {
    FakeSsdpResponder one("", 3), two("", 2);
    searchAt({&one, &two});
    auto found = CastAddressFinder::ssdpResponders(0.6);
    // Answers may arrive in either order, so both lists are sorted before they are compared.
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected{one.host(), two.host()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // The HOST line names the multicast group even though the test sends the search to loopback.
    auto search = [](const char* st) {
        return std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ") +
               st + "\r\n\r\n";
    };
    // The exact list fixes the order of the two search targets and shows that each was sent once
    // to this responder.
    EXPECT_EQ(one.searches(), (std::vector<std::string>{search("urn:dial-multiscreen-org:service:dial:1"), search("ssdp:all")}));
}

TEST_F(CastAddressFinderTest, SearchHoldsAtMostSixtyFourResponders) {
    std::vector<std::unique_ptr<FakeSsdpResponder>> crowd;
    // Six more responders than the limit of 64, so the search has to turn some away.
    for (int i = 0; i < 70; ++i) crowd.push_back(std::make_unique<FakeSsdpResponder>());
    std::vector<const FakeSsdpResponder*> all;
    for (auto& r : crowd) all.push_back(r.get());
    searchAt(all);
    auto found = CastAddressFinder::ssdpResponders(1.0);
    EXPECT_EQ(found.size(), CastAddressFinder::maxResponders);
    std::sort(found.begin(), found.end());
    // On a sorted list, unique() returns the end only when no two neighbours are equal. Together
    // with the size check this shows that the places were filled by different addresses, not by
    // repeated answers.
    EXPECT_EQ(std::unique(found.begin(), found.end()), found.end());
}

TEST_F(CastAddressFinderTest, FindWithoutAnIdReturnsTheCacheUncheckedWithoutSearching) {
    FakeSsdpResponder responder;
    searchAt({&responder});
    EXPECT_EQ(find("Living Room TV"), std::nullopt);
    CastAddressFinder::remember("Living Room TV", "10.1.2.3");
    EXPECT_EQ(find("Living Room TV"), "10.1.2.3");
    EXPECT_TRUE(responder.searches().empty());
}

TEST_F(CastAddressFinderTest, FindKeepsACachedAddressThatStillAnswers) {
    FakeInfoPage page("", FakeInfoPage::body(idA, "TV"));
    FakeSsdpResponder responder;
    searchAt({&responder});
    std::string service = std::string("Chromecast-") + idA;
    CastAddressFinder::remember(service, page.host());
    EXPECT_EQ(find(service), page.host());
    // The one request is the check of the remembered address. Its page shows the wanted id, so the
    // find ends there and the responder is never asked.
    EXPECT_EQ(page.requests(), 1u);
    EXPECT_TRUE(responder.searches().empty());
}

TEST_F(CastAddressFinderTest, FindSearchesPastAStaleAddressAndTakesOnlyTheMatchingTV) {
    // The remembered address now belongs to TV B; TV A answers the search from elsewhere,
    // beside a stranger that answers the search but has no information page.
    FakeInfoPage stale("", FakeInfoPage::body(idB, "Other TV"));
    // This page carries the id in the service name, so its address is the one match among the
    // three that answer the search.
    FakeInfoPage moved("", FakeInfoPage::body(idA, "Our TV"));
    FakeSsdpResponder atStale(stale.host()), atMoved(moved.host()), stranger;
    searchAt({&atStale, &stranger, &atMoved});
    std::string service = std::string("Chromecast-") + idA;
    CastAddressFinder::remember(service, stale.host());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(find(service), moved.host());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 6.0);
    // The stale address comes up twice, first from the cache and then in the search through
    // atStale. The single request is the one that found the wrong id.
    EXPECT_EQ(stale.requests(), 1u) << "the stale address is not probed again";
    // The new address has replaced the stale one, so the next find starts from it.
    EXPECT_EQ(CastAddressFinder::cached(service), moved.host());
}

TEST_F(CastAddressFinderTest, FindThatMatchesNobodyAnswersNone) {
    FakeInfoPage other("", FakeInfoPage::body(idB, "Other TV"));
    FakeSsdpResponder responder(other.host());
    searchAt({&responder});
    std::string service = std::string("Chromecast-") + idA;
    EXPECT_EQ(find(service), std::nullopt);
    // A failed find stores nothing, so the other TV's address does not end up under this service
    // name.
    EXPECT_EQ(CastAddressFinder::cached(service), std::nullopt);
}

TEST_F(CastAddressFinderTest, DiscoverListsEveryTVThatAnswers) {
    FakeInfoPage a("", FakeInfoPage::body(idA, "Kitchen")), b("", FakeInfoPage::body(idB, ""));
    a.setDelay(0.3);  // the probes overlap: both delays together stay under the bound
    b.setDelay(0.3);
    FakeSsdpResponder atA(a.host(), 2), atB(b.host()), stranger;
    searchAt({&atA, &atB, &stranger});
    auto start = std::chrono::steady_clock::now();
    auto devices = CastAddressFinder::discover();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.5);
    // The devices may be listed in any order, so they are sorted by id to match the expected list.
    std::sort(devices.begin(), devices.end(), [](auto& x, auto& y) { return x.castID < y.castID; });
    // The stranger answers the search but has no information page, so it is left out. TV B's empty
    // name becomes "Cast device".
    EXPECT_EQ(devices, (std::vector<CastAddressFinder::Device>{{a.host(), "Kitchen", idA}, {b.host(), "Cast device", idB}}));
}

}  // namespace
}  // namespace mira
