/*
 * Runs a real CastChannel against a fake TV on loopback and checks its life from connecting to its
 * one close report. open() ties the channel's handlers to the current Recorder, and the tests wait
 * on that recorder or on what the TV received. The plain fixture uses the system scheduler and
 * real time. The timing fixture supplies a FakeRunner instead, so the channel's queue runs on the
 * test's thread while the test waits or advances the clock. Handlers share ownership of their
 * recorder, so a test can swap in a new one while an older channel still reports to the old.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Cast/Channel/CastAddressFinder.h"
#include "Cast/Channel/CastChannel.h"
#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/FakeRunner.h"
#include "Kit/FakeTV.h"
#include "Kit/Wait.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {
namespace {

using test::FakeTV;
using namespace std::chrono_literals;

// In the 32-digit form the address finder takes from a service name, so the fallback can match it
// with an information page.
constexpr const char* tvID = "0123456789abcdef0123456789abcdef";
// A close without a reason, as waitForClose() reports it.
const std::optional<std::optional<std::string>> noReason{std::in_place, std::nullopt};

// What a channel reported, collected from its queue.
struct Recorder {
    // The handlers change the lists and the counter under this mutex and then notify cv.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CastMessage> messages;
    std::vector<std::optional<std::string>> closes;
    int readies = 0;
    // Set when the channel's queue runs on this thread: waiting runs it.
    std::shared_ptr<test::FakeRunner> runner;

    // The predicates read the recorder's fields without locking, so they count on being called
    // with mu held and must not lock it themselves.
    bool waitUntil(const std::function<bool()>& pred, double seconds = 10) {
        return test::waitGuarded(runner.get(), mu, cv, pred, seconds);
    }
    // A close ends the wait too, so a failed connection returns false at once instead of using up
    // the whole time.
    bool waitForReady(double seconds = 10) {
        return waitUntil([&] { return readies > 0 || !closes.empty(); }, seconds) && readies > 0;
    }
    // An empty outer optional means that no close came in time; an empty inner one means a close
    // without a reason. When there are several closes, the first is returned.
    std::optional<std::optional<std::string>> waitForClose(double seconds = 10) {
        if (!waitUntil([&] { return !closes.empty(); }, seconds)) return std::nullopt;
        std::lock_guard lk(mu);
        return closes.front();
    }
    bool waitForMessages(size_t n, double seconds = 10) {
        return waitUntil([&] { return messages.size() >= n; }, seconds);
    }
};

class CastChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No mDNS daemon for these tests: a Bonjour endpoint never resolves, and nothing goes
        // out on the host's network.
        env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mira-test-bus");
        // The log file is chosen once per process: one state folder for all tests here.
        static test::TempDir state("mira-state-");
        env.set("XDG_STATE_HOME", state.path());
        // The tests here share one log file, so its present size marks where this test's lines
        // begin. It has to be read after the state folder is set, because that decides which file
        // is meant.
        logStart = logText().size();
        Defaults::useFileForTesting(dir.path() / "defaults.json");
        // The search goes to a loopback socket that never answers.
        quiet = test::bindLoopback({1900}, SOCK_DGRAM);
        CastAddressFinder::setSearchTargetsForTesting({{quiet.host, 1900}});
    }
    void TearDown() override {
        for (int fd : quiet.fds) ::close(fd);
        CastAddressFinder::setSearchTargetsForTesting({});
    }

    // The handlers are set before start(), so no early message or close is missed. Without a
    // runner the channel gets the system scheduler; with one, the recorder gets it as well,
    // because its waits then have to run the channel's queue.
    std::shared_ptr<CastChannel> open(Endpoint endpoint) {
        rec->runner = runner;
        auto ch = CastChannel::make(std::move(endpoint), runner ? runner : Scheduler::system());
        ch->onMessage = [r = rec](const CastMessage& m) {
            std::lock_guard lk(r->mu);
            r->messages.push_back(m);
            r->cv.notify_all();
        };
        ch->onClose = [r = rec](std::optional<std::string> reason) {
            std::lock_guard lk(r->mu);
            r->closes.push_back(reason);
            r->cv.notify_all();
        };
        ch->start([r = rec] {
            std::lock_guard lk(r->mu);
            ++r->readies;
            r->cv.notify_all();
        });
        return ch;
    }

    std::shared_ptr<CastChannel> openReady(FakeTV& tv) {
        auto ch = open(tv.endpoint());
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A channel that fails to get ready is still returned.
        EXPECT_TRUE(rec->waitForReady());
        return ch;
    }

    static std::string logText() {
        std::ifstream in(Log::fileURL());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Occurrences of `line` in what this test logged.
    size_t logCount(const std::string& line) const {
        // Drops what earlier tests logged.
        std::string text = logText().substr(logStart);
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    test::TempDir dir;
    test::ScopedEnvironment env;
    size_t logStart = 0;
    test::LoopbackBinding quiet;
    // Shared with the handlers, so a channel that outlives the test body still has a recorder to
    // write to.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<test::FakeRunner> runner;  // set: the channels run in virtual time, on this thread
};

TEST_F(CastChannelTest, BecomesReadyAndConnectsToThePlatformReceiver) {
    FakeTV tv;
    auto ch = openReady(tv);
    auto connect = tv.waitFor(CastNamespace::connection, "CONNECT");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->source, ch->senderId());
    EXPECT_EQ(connect->destination, "receiver-0");
    // Parsed before comparing, so the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(connect->payload),
              nlohmann::json({{"type", "CONNECT"}, {"origin", nlohmann::json::object()}, {"userAgent", "Miravellon/1.0"}}));
    EXPECT_EQ(ch->remoteIP(), tv.host());
    // rfind() with position 0 matches only at the start, so this asks whether the address begins
    // with "127.".
    EXPECT_EQ(ch->localIP().value_or("").rfind("127.", 0), 0u);
    EXPECT_TRUE(ch->senderId().starts_with("sender-"));
    // "sender-" is seven characters long, so the rest is the number, which always has five digits.
    int number = std::stoi(ch->senderId().substr(7));
    EXPECT_GE(number, 10000);
    EXPECT_LE(number, 99999);

    ch->connectTransport("web-42");
    auto app = tv.waitFor([](const CastMessage& m) { return m.destination == "web-42"; });
    ASSERT_TRUE(app);
    // An app's transport gets the same CONNECT text as the platform receiver; only the destination
    // differs.
    EXPECT_EQ(app->payload, connect->payload);
    EXPECT_EQ(rec->readies, 1);
    ch->close();
}

TEST_F(CastChannelTest, AnswersPingsAndPassesEverythingElseOn) {
    FakeTV tv;
    auto ch = openReady(tv);
    tv.sendPing("receiver-0", ch->senderId());
    tv.sendPing("web-7", ch->senderId());
    tv.send(CastNamespace::heartbeat, "receiver-0", ch->senderId(), {{"type", "PONG"}});
    tv.send(CastNamespace::receiver, "receiver-0", ch->senderId(), {{"type", "RECEIVER_STATUS"}});
    // Once the last one sent is passed on, everything before it has been handled.
    ASSERT_TRUE(rec->waitUntil([&] {
        return !rec->messages.empty() && rec->messages.back().json() == nlohmann::json({{"type", "RECEIVER_STATUS"}});
    }));
    // Each PONG goes back to the source of its ping, so "web-7" gets its own rather than one sent
    // to "receiver-0".
    for (const char* source : {"receiver-0", "web-7"}) {
        auto pong = tv.waitFor([&](const CastMessage& m) { return m.destination == source && m.payload == R"({"type":"PONG"})"; });
        ASSERT_TRUE(pong) << source;
        EXPECT_EQ(pong->source, ch->senderId());
        EXPECT_EQ(pong->ns, CastNamespace::heartbeat);
    }
    std::lock_guard lk(rec->mu);
    // Four messages were sent and two are passed on: the channel keeps the pings to itself, while
    // a PONG reaches the owner.
    ASSERT_EQ(rec->messages.size(), 2u);
    EXPECT_EQ(rec->messages[0].json(), nlohmann::json({{"type", "PONG"}}));
    EXPECT_EQ(rec->messages[1].json(), nlohmann::json({{"type", "RECEIVER_STATUS"}}));
}

TEST_F(CastChannelTest, SkipsRecordsThatDoNotDecodeAndReadsOn) {
    FakeTV tv;
    auto ch = openReady(tv);
    // Puts the four-byte big-endian length in front of a record: the four bytes 12 01 61 1B go out
    // as 00 00 00 04 12 01 61 1B.
    auto framed = [](Bytes record) {
        Bytes out;
        out.reserve(record.size() + 4);
        appendBE32(out, uint32_t(record.size()));
        out.insert(out.end(), record.begin(), record.end());
        return out;
    };
    // The last byte, 0x1B, is a Protocol Buffers tag for field 3 with wire type 3. The length
    // prefix is right, so the reader can drop the record and still find the next one.
    tv.sendRaw(framed({0x12, 0x01, 'a', 0x1B}));  // wire type 3
    tv.send(CastNamespace::media, "r", "s", {{"n", 1}});
    // Tag 0x12 announces field 2 with nine bytes, but only one follows.
    tv.sendRaw(framed({0x12, 0x09, 'a'}));  // a length beyond the record
    // Holds field 1 as the number 0 and field 6, the payload, as "{}". The missing texts come out
    // empty, as the second expected message shows.
    tv.sendRaw(framed({0x08, 0x00, 0x32, 0x02, '{', '}'}));
    // Field 4 is the namespace "x", and the payload is the byte FF between two quotes. The bad
    // byte arrives as U+FFFD instead of costing the whole record.
    tv.sendRaw(framed({0x22, 0x01, 'x', 0x32, 0x03, '"', 0xFF, '"'}));  // invalid UTF-8 still arrives
    // The last record sent comes from "x": once it is passed on, nothing before it is left.
    ASSERT_TRUE(rec->waitUntil([&] { return !rec->messages.empty() && rec->messages.back().ns == "x"; }));
    std::lock_guard lk(rec->mu);
    ASSERT_EQ(rec->messages.size(), 3u);
    EXPECT_EQ(rec->messages[0].payload, R"({"n":1})");
    EXPECT_EQ(rec->messages[1], (CastMessage{"", "", "", "{}"}));
    EXPECT_EQ(rec->messages[2], (CastMessage{"", "", "x", "\"\uFFFD\""}));
    EXPECT_TRUE(rec->closes.empty());
}

TEST_F(CastChannelTest, LengthPrefixOutsideBoundsClosesTheChannel) {
    // Zero, the first length above the largest accepted one (0xFFFFF), and the largest the prefix
    // can hold. Only the prefix is sent, so the channel has to refuse it without waiting for a
    // record.
    for (uint32_t length : {0u, 0x100000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        // A new recorder for each pass; otherwise waitForClose() would return the first pass's
        // close again.
        rec = std::make_shared<Recorder>();
        FakeTV tv;
        auto ch = openReady(tv);
        Bytes prefix;
        appendBE32(prefix, length);
        tv.sendRaw(prefix);
        EXPECT_EQ(rec->waitForClose(), std::optional<std::string>("Bad message length"));
    }
}

TEST_F(CastChannelTest, TheLargestRecordIsAccepted) {
    FakeTV tv;
    auto ch = openReady(tv);
    std::string ns(CastNamespace::media);
    // Grow the payload until the record is exactly 0xFFFFF bytes long.
    std::string payload;
    // Starts 64 bytes short to leave room for the other fields and adds one byte at a time. At
    // this size the payload's own length field keeps its width, so the record also grows by
    // exactly one byte and cannot jump over the target.
    for (size_t n = 0xFFFFF - 64;; ++n) {
        Bytes wire = CastMessage::encode("r", "s", ns, std::string(n, 'x'));
        if (be32(wire, 0) == 0xFFFFF) {
            payload.assign(n, 'x');
            tv.sendRaw(std::move(wire));
            break;
        }
        // Stops the loop when the record is already too long; otherwise it would grow without end.
        ASSERT_LT(be32(wire, 0), 0xFFFFFu);
    }
    ASSERT_TRUE(rec->waitForMessages(1));
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->messages[0].payload, payload);
    EXPECT_TRUE(rec->closes.empty());
}

TEST_F(CastChannelTest, StreamEndingGivesTheReasonOfWhereItEnded) {
    struct Case {
        const char* name;
        Bytes tail;
        std::optional<std::string> reason;
    };
    Bytes half = CastMessage::encode("r", "s", "n", "payload");
    // Half of the encoded message still holds the whole length prefix and the beginning of the
    // record, so the stream ends inside the record.
    half.resize(half.size() / 2);
    const Case cases[] = {
        {"between records", {}, "Device closed the connection"},
        {"inside a length prefix", {0x00, 0x00}, "Device closed the connection"},
        {"inside a record", half, "Connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec = std::make_shared<Recorder>();
        FakeTV tv;
        auto ch = openReady(tv);
        if (!c.tail.empty()) tv.sendRaw(c.tail);
        tv.closeConnection();
        EXPECT_EQ(rec->waitForClose(), c.reason);
    }
}

// The channel is closed three times from this side and once by the TV. Only the first close is
// reported, with its reason.
TEST_F(CastChannelTest, ReportsCloseExactlyOnceWithTheFirstReason) {
    FakeTV tv;
    auto ch = openReady(tv);
    ch->close("first");
    ch->close("second");
    ch->close();
    tv.closeConnection();
    EXPECT_EQ(rec->waitForClose(), std::optional<std::string>("first"));
    EXPECT_TRUE(tv.waitForDisconnect());
    // Once the channel is gone, nothing can report another close.
    std::weak_ptr<CastChannel> weak = ch;
    ch.reset();
    // Work in the channel's queue may still hold a reference after ch is reset, so the count is
    // read only once the object is gone.
    ASSERT_TRUE(test::waitUntil([&] { return weak.expired(); }, 10));
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->closes.size(), 1u);
}

TEST_F(CastChannelTest, SendsFromManyThreadsArriveWhole) {
    FakeTV tv;
    auto ch = openReady(tv);
    constexpr int threads = 8, each = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            // The padding grows from 0 to 49 * 40 = 1960 bytes, so messages of different lengths
            // compete; if two writes mixed, the framing would break.
            for (int i = 0; i < each; ++i)
                ch->send(CastNamespace::webrtc, "web-1", {{"type", "T"}, {"thread", t}, {"i", i}, {"pad", std::string(size_t(i) * 40, 'p')}});
        });
    for (auto& s : senders) s.join();
    ASSERT_TRUE(tv.waitForCount(CastNamespace::webrtc, "T", threads * each, 60));
    // Holds the next number expected from each thread. Messages of different threads may alternate
    // freely, but within one thread they must count 0, 1, 2 and so on.
    std::vector<int> next(threads, 0);
    for (const auto& m : tv.received()) {
        if (m.ns != CastNamespace::webrtc) continue;
        auto j = m.json();
        ASSERT_TRUE(j);
        int t = (*j)["thread"];
        EXPECT_EQ((*j)["i"], next[size_t(t)]++) << "each thread's messages arrive in its order";
    }
}

TEST_F(CastChannelTest, PayloadThatIsNotWritableAsJsonIsDropped) {
    FakeTV tv;
    auto ch = openReady(tv);
    // The text is not valid UTF-8, so the JSON library refuses to write it out.
    ch->send(CastNamespace::media, "web-1", {{"type", "BAD"}, {"text", "\xFF\xFE"}});
    ch->send(CastNamespace::media, "web-1", {{"type", "GOOD"}});
    ASSERT_TRUE(tv.waitFor(CastNamespace::media, "GOOD"));
    // GOOD was sent after BAD and has arrived, so a BAD that had been sent would be here too.
    EXPECT_EQ(tv.count(CastNamespace::media, "BAD"), 0u);
    EXPECT_TRUE(rec->closes.empty());
}

TEST_F(CastChannelTest, CloseAfterFlushDeliversWhatWasQueuedThenEnds) {
    FakeTV tv;
    auto ch = openReady(tv);
    for (int i = 0; i < 20; ++i) ch->send(CastNamespace::receiver, "receiver-0", {{"type", "STOP"}, {"requestId", i}});
    ch->closeAfterFlush();
    EXPECT_EQ(rec->waitForClose(), noReason);
    // The connection has ended before the messages are counted, so the count of 20 is final.
    EXPECT_TRUE(tv.waitForDisconnect());
    EXPECT_EQ(tv.count(CastNamespace::receiver, "STOP"), 20u);
}

TEST_F(CastChannelTest, UnreachableAddressClosesWithoutFallback) {
    // An address of our own with nothing listening on 8009: the connection is refused.
    auto spot = test::bindLoopback({8009}, SOCK_STREAM);
    ::close(spot.fds[0]);
    auto ch = open(Endpoint::hostPort(spot.host, 8009));
    EXPECT_EQ(rec->waitForClose(), std::optional<std::string>("Cannot reach device: Connection refused"));
    // An endpoint given by address has no service name to look up, so the fallback must not start.
    EXPECT_EQ(logCount("TV lookup is slow"), 0u);
}

class CastChannelTimingTest : public CastChannelTest {
protected:
    // Set in the constructor, so the runner is there before SetUp and before the first open().
    CastChannelTimingTest() { runner = test::FakeRunner::make(); }

    // Sends a marker and runs until the TV has it: whatever the channel sent before has arrived.
    void flush(FakeTV& tv, CastChannel& ch) {
        ch.send(CastNamespace::receiver, "receiver-0", {{"type", "MARK"}, {"n", ++marks}});
        // The TV counts the markers from the start of the test, so the wait is for the running
        // total rather than for one more.
        ASSERT_TRUE(runner->runUntil([&] { return tv.count(CastNamespace::receiver, "MARK") == size_t(marks); }));
    }
    int marks = 0;
};

TEST_F(CastChannelTimingTest, HeartbeatEveryFiveSeconds) {
    FakeTV tv;
    auto ch = openReady(tv);
    ASSERT_TRUE(tv.waitFor(CastNamespace::connection, "CONNECT"));
    runner->advance(4.9);
    // Checking for zero means something only after the marker has arrived: a ping sent before it
    // would have been counted by then.
    flush(tv, *ch);
    EXPECT_EQ(tv.count(CastNamespace::heartbeat, "PING"), 0u);
    for (size_t n = 1; n <= 3; ++n) {
        // The first step completes 4.9 + 0.1 = 5 seconds, and the next two reach 10 and 15, so
        // each step makes one more ping due.
        runner->advance(n == 1 ? 0.1 : 5.0);
        ASSERT_TRUE(runner->runUntil([&] { return tv.count(CastNamespace::heartbeat, "PING") == n; }));
    }
    auto ping = tv.waitFor(CastNamespace::heartbeat, "PING");
    EXPECT_EQ(ping->destination, "receiver-0");
    EXPECT_EQ(ping->source, ch->senderId());
    // A second marker shows that no fourth ping was on its way.
    flush(tv, *ch);
    EXPECT_EQ(tv.count(CastNamespace::heartbeat, "PING"), 3u);
    // The fake's PONGs reach the owner; a missing one would not matter.
    EXPECT_TRUE(rec->closes.empty());
}

TEST_F(CastChannelTimingTest, GivesUpFifteenSecondsAfterStart) {
    // Listening but never accepting: TCP connects, TLS never answers.
    auto mute = test::bindLoopback({8009}, SOCK_STREAM);
    auto ch = open(Endpoint::hostPort(mute.host, 8009));
    runner->advance(14.9);
    // A wait of zero seconds only looks at the present state: at 14.9 seconds the channel must
    // still be trying.
    EXPECT_FALSE(rec->waitForClose(0));
    runner->advance(0.1);
    EXPECT_EQ(rec->waitForClose(), std::optional<std::string>(CastChannel::unreachableReason));
    ::close(mute.fds[0]);
}

TEST_F(CastChannelTimingTest, SlowBonjourFallsBackToTheAddressFinder) {
    FakeTV tv;
    // Page, responder and TV share one address, so the address the finder reports is the one where
    // the TV listens.
    test::FakeInfoPage page(tv.host(), test::FakeInfoPage::body(tvID, "Living Room"));
    test::FakeSsdpResponder responder(tv.host());
    // Takes the place of the silent socket that SetUp installed; with that one the search would
    // find nobody.
    CastAddressFinder::setSearchTargetsForTesting({{responder.host(), responder.port()}});
    std::string service = std::string("Chromecast-") + tvID;

    auto ch = open(Endpoint::service(service));
    // The lookup never resolves here, so the fallback starts by the clock alone: not yet at 2.9
    // seconds, and at 2.9 + 0.1 = 3.
    runner->advance(2.9);
    EXPECT_EQ(logCount("TV lookup is slow; finding it directly"), 0u);
    runner->advance(0.1);
    ASSERT_TRUE(rec->waitForReady(20));
    EXPECT_EQ(logCount("TV lookup is slow; finding it directly"), 1u);
    EXPECT_EQ(logCount("Connecting to the TV at " + tv.host()), 1u);
    EXPECT_EQ(ch->remoteIP(), tv.host());
    // The address found by the fallback is remembered, so a later lookup of this service can begin
    // with it.
    EXPECT_EQ(CastAddressFinder::cached(service), tv.host());
    EXPECT_TRUE(tv.waitFor(CastNamespace::connection, "CONNECT"));
    ch->close();
}

// The search still goes to SetUp's silent socket and nothing is cached, so the fallback ends empty
// and the channel closes without trying any address.
TEST_F(CastChannelTimingTest, FallbackThatFindsNothingCloses) {
    auto ch = open(Endpoint::service(std::string("Chromecast-") + tvID));
    runner->advance(3.0);
    EXPECT_EQ(rec->waitForClose(20), std::optional<std::string>(CastChannel::unreachableReason));
    EXPECT_EQ(logCount("Connecting to the TV at"), 0u);
}

TEST_F(CastChannelTest, TVThatVanishesEndsTheChannelWithinThirtyFiveSeconds) {
    // A private network namespace, so the TV can vanish for real (its packets go nowhere)
    // without touching the host's network.
    if (!test::enterPrivateNetwork()) GTEST_SKIP() << "no network namespace available: " << std::strerror(errno);
    struct Restore {
        // Brings loopback up again however the test ends. The object is declared before the TV and
        // the channel, so it is destroyed after them.
        ~Restore() { test::setLoopback(true); }
    } restore;

    FakeTV tv;
    auto ch = openReady(tv);
    tv.freeze();
    ASSERT_TRUE(test::setLoopback(false));
    auto start = std::chrono::steady_clock::now();
    // Waits longer than the 35 seconds allowed, so a close that comes a little late fails on its
    // measured time instead of looking like no close at all.
    auto reason = rec->waitForClose(40);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->value_or("").starts_with("Connection failed: ")) << reason->value_or("(none)");
    EXPECT_LT(seconds, 35.0);
}

}  // namespace
}  // namespace mira
