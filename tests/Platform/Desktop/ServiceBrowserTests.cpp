// Bonjour browsing: the result-set bookkeeping alone, then the whole browser against an
// avahi-daemon of the test's own inside private namespaces.
#include <gtest/gtest.h>


#include "Kit/CallRecorder.h"
#include "Kit/ChildProcess.h"
#include "Kit/DesktopFakes.h"
#include "Kit/Environment.h"
#include "Kit/PrivateBus.h"
#include "Platform/Desktop/ServiceBrowser.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

namespace mira {
namespace {

using Key = BrowseResults::Key;

// Only the interface and the name vary; the second field stays 0, and type and domain are fixed.
// Two keys with the same name therefore stand for one service seen on two interfaces.
Key instance(int interface, std::string name) { return Key{interface, 0, std::move(name), "_googlecast._tcp", "local"}; }

// Keeps the order of the set, so a comparison with its result checks order as well as membership.
std::vector<std::string> names(const std::vector<BrowseResult>& set) {
    std::vector<std::string> out;
    for (const auto& r : set) out.push_back(r.endpoint.name);
    return out;
}

TEST(BrowseResults, OneResultPerServiceWhateverTheInterfacesInOrderOfFirstSighting) {
    BrowseResults r(false);
    // The return value tells whether the visible set changed, not whether the key was new: the
    // second Kitchen key, on interface 3, is remembered and still gives false.
    EXPECT_TRUE(r.add(instance(2, "Kitchen")));
    EXPECT_TRUE(r.add(instance(1, "Attic")));
    EXPECT_FALSE(r.add(instance(3, "Kitchen")));  // same service on another interface
    EXPECT_FALSE(r.add(instance(1, "Attic")));    // announced again
    EXPECT_EQ(names(r.results()), (std::vector<std::string>{"Kitchen", "Attic"}));
    EXPECT_EQ(r.results()[0].endpoint, Endpoint::service("Kitchen", "_googlecast._tcp", "local"));
    EXPECT_FALSE(r.results()[0].txt);

    EXPECT_FALSE(r.remove(instance(2, "Kitchen")));  // still seen on interface 3
    // Interfaces 2 and 3 both held Kitchen, so only the removal of the last of them changes the
    // set. Removing the same key once more finds nothing and reports no change.
    EXPECT_TRUE(r.remove(instance(3, "Kitchen")));
    EXPECT_FALSE(r.remove(instance(3, "Kitchen")));
    EXPECT_EQ(names(r.results()), (std::vector<std::string>{"Attic"}));
}

TEST(BrowseResults, WithRecordsAServiceWaitsForItsLookUpAndKeepsWhatItKnew) {
    // With true, add() alone lists nothing and returns false; a service shows up only once
    // resolved() has been called for it.
    BrowseResults r(true);
    EXPECT_FALSE(r.add(instance(1, "Kitchen")));
    EXPECT_TRUE(r.results().empty());
    EXPECT_TRUE(r.resolved(instance(1, "Kitchen"), TXTRecord{{"fn", "Kitchen TV"}}));
    ASSERT_EQ(r.results().size(), 1u);
    EXPECT_EQ(r.results()[0].txt, (TXTRecord{{"fn", "Kitchen TV"}}));

    // A later failed look-up keeps the record; a changed record is a change.
    EXPECT_FALSE(r.resolved(instance(1, "Kitchen"), std::nullopt));
    EXPECT_EQ(r.results()[0].txt, (TXTRecord{{"fn", "Kitchen TV"}}));
    EXPECT_TRUE(r.resolved(instance(1, "Kitchen"), TXTRecord{{"fn", "Den TV"}}));

    // A look-up that fails first lists the service without a record.
    r.add(instance(1, "Attic"));
    // nullopt stands for a failed look-up. It is a change here because Attic becomes visible by
    // it, while the same call for Kitchen, already listed, returned false.
    EXPECT_TRUE(r.resolved(instance(1, "Attic"), std::nullopt));
    EXPECT_EQ(names(r.results()), (std::vector<std::string>{"Kitchen", "Attic"}));
    EXPECT_FALSE(r.results()[1].txt);

    // The record may come from any interface the service is seen on.
    r.add(instance(2, "Attic"));
    // Attic was listed through interface 1 without a record; the answer for interface 2 fills in
    // that same entry at index 1.
    EXPECT_TRUE(r.resolved(instance(2, "Attic"), TXTRecord{{"md", "Box"}}));
    EXPECT_EQ(r.results()[1].txt, (TXTRecord{{"md", "Box"}}));
    // An answer for a key that was never added changes nothing, even though it brings a record.
    EXPECT_FALSE(r.resolved(instance(9, "Nowhere"), TXTRecord{}));
}

TEST(BrowseResults, HoldsAtMostItsCapOfInstances) {
    BrowseResults r(false);
    // The names all differ, so none is merged with another and the last ten really run into the
    // cap.
    for (size_t i = 0; i < BrowseResults::maxInstances + 10; ++i) r.add(instance(1, "TV " + std::to_string(i)));
    EXPECT_EQ(r.results().size(), BrowseResults::maxInstances);
}

TEST(BrowseResults, ParsesTXTStrings) {
    struct Case {
        std::vector<std::string> items;
        TXTRecord expected;
    };
    // The last case gives lengths because its value holds a zero byte: "b", "i", "=" and three
    // value bytes make 6, and without the length the string would stop before the zero.
    const Case cases[] = {
        {{"fn=Living Room", "md=Chromecast", "ca=4101"}, {{"fn", "Living Room"}, {"md", "Chromecast"}, {"ca", "4101"}}},
        {{"FN=Upper"}, {{"fn", "Upper"}}},               // keys are case-insensitive
        {{"flag"}, {{"flag", ""}}},                      // a bare key has an empty value
        {{"=orphan", ""}, {}},                           // no key: dropped
        {{"fn=first", "fn=second"}, {{"fn", "first"}}},  // the first of repeated keys wins
        {{"rs=a=b"}, {{"rs", "a=b"}}},                   // only the first "=" separates
        {{std::string("bi=\x01\0\xff", 6)}, {{"bi", std::string("\x01\0\xff", 3)}}},
    };
    // front() labels a failing case, so each case needs at least one item.
    for (const auto& c : cases) EXPECT_EQ(BrowseResults::parseTXT(c.items), c.expected) << c.items.front();
}

// Keeps every set a browser delivers, whole and in order. Services appear one at a time, so tests
// wait for the set they need and let the smaller ones before it pass.
struct Collector {
    test::CallRecorder<std::vector<BrowseResult>> sets;

    ServiceBrowser::Handler handler() { return sets.recorder(); }
    // Waits until the latest delivered set satisfies `ok`; returns that set.
    std::optional<std::vector<BrowseResult>> waitFor(const std::function<bool(const std::vector<BrowseResult>&)>& ok,
                                                     double seconds = 30) {
        // Filled inside the predicate, so the caller gets the very set that satisfied `ok`, even
        // if another arrives right after. On a timeout it stays empty.
        std::optional<std::vector<BrowseResult>> found;
        sets.waitUntil(
            [&](const std::vector<std::vector<BrowseResult>>& all) {
                // back() needs at least one set, hence the empty check first. Judging only the
                // last set keeps an outdated match from counting.
                if (all.empty() || !ok(all.back())) return false;
                found = all.back();
                return true;
            },
            seconds);
        return found;
    }
};

TEST(ServiceBrowser, FollowsTheDaemonsServicesWithTheirRecords) {
    test::ScopedEnvironment env;
    test::TempDir dir;
    env.set("XDG_STATE_HOME", (dir.path() / "state"));
    // Declared after `dir`, so it is destroyed before the directory it works in.
    std::unique_ptr<test::PrivateAvahi> avahi;
    try {
        avahi = std::make_unique<test::PrivateAvahi>(dir.path());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    // An exception from the constructor fails the test, while a reason in `skipped` only skips it.
    if (!avahi->skipped.empty()) GTEST_SKIP() << avahi->skipped;

    auto queue = Queue::make("browse test");
    Collector tvs, airplay;
    auto browser = ServiceBrowser::start("_googlecast._tcp", true, queue, tvs.handler());
    auto airplayBrowser = ServiceBrowser::start("_airplay._tcp", false, queue, airplay.handler());

    std::string kitchen = "Chromecast-00112233445566778899AABBCCDDEEFF";
    // The handle keeps the service announced; resetting it further down withdraws the service.
    auto p1 = avahi->publish(kitchen, "_googlecast._tcp", 8009, {"fn=Kitchen TV", "md=Chromecast Ultra", "ca=4101"});
    ASSERT_TRUE(p1);
    auto p2 = avahi->publish("Bare", "_googlecast._tcp", 8009, {});
    ASSERT_TRUE(p2);
    auto p3 = avahi->publish("Den Speaker", "_airplay._tcp", 7000, {"model=x"});
    ASSERT_TRUE(p3);

    // A service whose record was asked for stays out until its look-up is done, so once there are
    // 2 entries their records can be checked.
    auto set = tvs.waitFor([](const auto& s) { return s.size() == 2; });
    ASSERT_TRUE(set);
    // Searches by name because the order of the two depends on which was found first. It reads
    // `set` when called, so it must not be used after `set` is replaced below.
    auto byName = [&](const std::string& name) {
        for (const auto& r : *set)
            if (r.endpoint.name == name) return r;
        return BrowseResult{};
    };
    BrowseResult k = byName(kitchen);
    EXPECT_EQ(k.endpoint.type, "_googlecast._tcp");
    EXPECT_TRUE(k.endpoint.isService());
    ASSERT_TRUE(k.txt);
    EXPECT_EQ(k.txt->at("fn"), "Kitchen TV");
    EXPECT_EQ(k.txt->at("md"), "Chromecast Ultra");
    EXPECT_EQ(k.txt->at("ca"), "4101");
    // avahi-publish announces an empty record as a single empty string.
    ASSERT_TRUE(byName("Bare").txt);
    EXPECT_TRUE(byName("Bare").txt->empty());

    auto names1 = airplay.waitFor([](const auto& s) { return s.size() == 1; });
    ASSERT_TRUE(names1);
    EXPECT_EQ((*names1)[0].endpoint.name, "Den Speaker");
    EXPECT_FALSE((*names1)[0].txt);  // not asked for

    // A service that leaves the network leaves the set.
    p1.reset();
    // The latest set still has 2 entries, so this waits for a new delivery; the earlier set of 1
    // cannot match.
    set = tvs.waitFor([](const auto& s) { return s.size() == 1; });
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)[0].endpoint.name, "Bare");

    // After cancel() on the delivery queue nothing more arrives.
    queue->sync([&] {
        browser->cancel();
        airplayBrowser->cancel();
    });
    // Read after sync() has returned, so what was delivered before the cancel is already counted.
    size_t delivered = tvs.sets.count();
    p2.reset();
    auto p4 = avahi->publish("Late", "_googlecast._tcp", 8009, {});
    // Waits for blocks queued earlier, so a set handed to the queue before this point would show
    // in the count.
    queue->sync([] {});
    EXPECT_EQ(tvs.sets.count(), delivered);
}

TEST(ServiceBrowser, WithoutADaemonFindsNothingAndSaysSoOnce) {
    test::ScopedEnvironment env;
    test::TempDir dir;
    env.set("XDG_STATE_HOME", (dir.path() / "state"));
    // Has to come before the browsers start, which then find no system bus to reach a daemon
    // through.
    test::useMissingSystemBus(dir.path(), env);
    auto queue = Queue::make("browse test");
    // One collector serves both browsers, so a count of zero covers the two together.
    Collector c;
    auto a = ServiceBrowser::start("_googlecast._tcp", true, queue, c.handler());
    auto b = ServiceBrowser::start("_airplay._tcp", false, queue, c.handler());
    queue->sync([] {});
    EXPECT_EQ(c.sets.count(), 0u);
    std::string log = test::readText(Log::fileURL());
    auto first = log.find("Bonjour browsing is unavailable");
    // Must stop the test when nothing is found: npos + 1 wraps to 0, and the search below would
    // then start from the beginning and pass.
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from one character past the first hit would find a second message; two browsers
    // failed, yet only one line is allowed.
    EXPECT_EQ(log.find("Bonjour browsing is unavailable", first + 1), std::string::npos);
}

}  // namespace
}  // namespace mira
