/*
 * Drives a real CastSession against a FakeMirrorTV and checks both ends of the conversation: what
 * the TV received and what the session reported through its callbacks. Those callbacks land in a
 * Reports object, which the test thread waits on and reads under one mutex. Each test builds the
 * TV and the Reports first and the session last, since the callbacks point into the Reports. Most
 * tests finish by waiting for the session to release itself, so that no late callback reaches a
 * destroyed object. Time is the system scheduler's, except in the watchdog test, which steps a
 * FakeRunner by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Cast/Mirror/CastSession.h"
#include "Kit/ChildProcess.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/FakeRunner.h"
#include "Kit/Wait.h"
#include "Kit/Xvfb.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;
using namespace mira::test;
using nlohmann::json;

namespace {

// Collects what a session reports through its callbacks.
struct Reports {
    // Guards all the fields below. Callbacks write them while the test thread reads them, so
    // direct reads in a test take this lock too.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> statuses;
    int streaming = 0;
    // One entry per onEnded call, with nullopt for an end without a reason, as after stop().
    // Keeping a list rather than a flag lets a test notice a second end.
    std::vector<std::optional<std::string>> ended;
    std::vector<CastSession::LiveStats> stats;
    std::vector<bool> verdicts;

    // The lambdas capture `this`, so the Reports must outlive any callback of the session. Each
    // one goes through add(), which does the locking and the waking.
    void attach(CastSession& s) {
        s.onStatus = [this](const std::string& t) { add([&] { statuses.push_back(t); }); };
        s.onStreaming = [this] { add([&] { ++streaming; }); };
        s.onEnded = [this](const std::optional<std::string>& r) { add([&] { ended.push_back(r); }); };
        s.onStats = [this](const CastSession::LiveStats& st) { add([&] { stats.push_back(st); }); };
        s.onResolutionVerdict = [this](bool v) { add([&] { verdicts.push_back(v); }); };
    }
    // Runs the change under the lock but notifies after releasing it, so a woken waiter does not
    // block at once on a mutex that is still held.
    template <class F>
    void add(F f) {
        {
            std::lock_guard lk(mu);
            f();
        }
        cv.notify_all();
    }
    // The predicate runs with `mu` held, so it has to read the fields directly: calling hasEnded()
    // or reason() from it would lock the same non-recursive mutex twice. On timeout the result is
    // the predicate's final value.
    template <class P>
    bool waitFor(P pred, double seconds = 20) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::duration<double>(seconds), pred);
    }
    bool waitEnded(double seconds = 20) {
        return waitFor([&] { return !ended.empty(); }, seconds);
    }
    bool hasEnded() {
        std::lock_guard lk(mu);
        return !ended.empty();
    }
    // Gives nullopt both before the end and after an end without a reason. Tests that expect
    // nullopt after a stop therefore wait for waitEnded() first.
    std::optional<std::string> reason() {
        std::lock_guard lk(mu);
        return ended.empty() ? std::nullopt : ended.front();
    }
};

CastSession::Config patternConfig() {
    CastSession::Config c;
    c.testPattern = true;
    c.fps = 30;
    c.maxHeight = 360;
    return c;
}

// A session on the fake TV; the audio platform is inert (the test pattern has no sound anyway).
std::shared_ptr<CastSession> makeSession(FakeMirrorTV& tv, Reports& r, CastSession::Config c = patternConfig(),
                                         std::shared_ptr<Scheduler> scheduler = Scheduler::system()) {
    auto s = CastSession::make(tv.endpoint(), c, std::move(scheduler));
    // Permission reads as granted and the speaker hooks do nothing, so a test run never mutes the
    // machine it runs on. This and the callbacks are in place before the caller can call start(),
    // so even the first status is recorded.
    MirrorAudioPath::Platform p;
    p.tapSwitchedOff = true;
    p.permission = [] { return MirrorAudioPath::Permission::granted; };
    p.muteSpeakers = [] {};
    p.restoreSpeakers = [] {};
    s->setAudioPlatform(p);
    r.attach(*s);
    return s;
}

// Lets go of the session and waits until it has released itself (its channel closed), so that
// nothing of it outlives the test.
bool released(std::shared_ptr<CastSession>& session, double seconds = 5) {
    // The weak pointer has to be taken before the reset. The parameter is a reference, so the
    // reset empties the caller's own pointer; a false result means that something else still holds
    // the session.
    std::weak_ptr<CastSession> weak = session;
    session.reset();
    return waitUntil([&] { return weak.expired(); }, seconds);
}

// The index of the first key frame the TV completes at or after `from`, waiting for it.
std::optional<size_t> waitForKeyFrame(FakeMirrorTV& tv, size_t from, double seconds) {
    // Stays empty if the time runs out. The frame list is fetched afresh on each poll, and the
    // `!at` test stops the scan at the first match, so a later key frame cannot replace it.
    std::optional<size_t> at;
    waitUntil(
        [&] {
            auto frames = tv.videoFrames();
            for (size_t i = from; i < frames.size() && !at; ++i)
                if (frames[i].keyframe) at = i;
            return at.has_value();
        },
        seconds);
    return at;
}

// A repeated ANSWER makes the session ask for the capabilities again: once the TV has that
// request, the session has handled every message the TV sent before it.
void answerAgainAndWaitForTheSession(FakeMirrorTV& tv, size_t capabilityRequests) {
    // `capabilityRequests` is the total since the connection began, not the number of new ones:
    // after one normal start and one repeated answer it is 2. The port and ssrc differ from the
    // real stream, so a session that followed this answer would send its video elsewhere.
    tv.control().send(CastNamespace::webrtc, FakeMirrorTV::kTransportId, "*",
                      {{"type", "ANSWER"},
                       {"result", "ok"},
                       {"answer", {{"udpPort", 9}, {"sendIndexes", {0}}, {"ssrcs", {5}}}}});
    ASSERT_TRUE(tv.control().waitForCount(CastNamespace::webrtc, "GET_CAPABILITIES", capabilityRequests));
}

// Works on its own copy and removes every event equal to `drop`. The rest can then be compared in
// exact order, while the number and position of the dropped ones stay open.
std::vector<std::string> without(std::vector<std::string> events, const std::string& drop) {
    std::erase(events, drop);
    return events;
}

}  // namespace

TEST(CastSession, CastsTheTestPatternAndStopsCleanly) {
    FakeMirrorTV tv;
    Reports r;
    auto session = makeSession(tv, r);
    session->start();
    ASSERT_TRUE(r.waitFor([&] { return r.streaming == 1; })) << "never streamed";
    ASSERT_TRUE(tv.waitForVideoFrames(30));
    ASSERT_TRUE(r.waitFor([&] { return r.stats.size() >= 1; }, 10));

    session->stop();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_EQ(r.reason(), std::nullopt);
    ASSERT_TRUE(tv.waitForEvent("STOP"));
    EXPECT_TRUE(tv.control().waitForDisconnect(5));

    // The conversation, in order (the application CONNECT follows the platform one).
    EXPECT_EQ(without(tv.events(), "RECEIVER_STATUS"),
              (std::vector<std::string>{"CONNECT", "LAUNCH", "CONNECT", "OFFER", "ANSWER sent", "GET_CAPABILITIES",
                                        "STOP"}));
    auto launch = tv.control().waitFor(CastNamespace::receiver, "LAUNCH");
    ASSERT_TRUE(launch);
    // LAUNCH is pinned to 2 and the STOP below to 3, so a change in how receiver requests are
    // numbered shows up here.
    EXPECT_EQ(json::parse(launch->payload)["requestId"], 2);
    auto stop = tv.control().waitFor(CastNamespace::receiver, "STOP");
    // Comparing parsed JSON makes key order irrelevant, but an additional or missing field still
    // fails.
    EXPECT_EQ(json::parse(stop->payload), json::parse(R"({"type":"STOP","sessionId":"mirror-session-1","requestId":3})"));
    auto offer = tv.control().waitFor(CastNamespace::webrtc, "OFFER");
    EXPECT_EQ(offer->destination, FakeMirrorTV::kTransportId);
    auto caps = tv.control().waitFor(CastNamespace::webrtc, "GET_CAPABILITIES");
    // Only the step is checked, not the starting value: an OFFER with seqNum n must be followed by
    // a GET_CAPABILITIES with n + 1.
    EXPECT_EQ(json::parse(caps->payload)["seqNum"], json::parse(offer->payload)["seqNum"].get<int64_t>() + 1);

    {
        // The session is still alive here, so the fields are read under the lock. The block gives
        // the lock back before the wait for the release below, which could otherwise hold up a
        // callback.
        std::lock_guard lk(r.mu);
        EXPECT_EQ(r.statuses, (std::vector<std::string>{"Connecting\u2026", "Starting mirroring on the TV\u2026",
                                                        "Negotiating stream\u2026", "Casting 640\u00D7360 at 30 fps"}));
        EXPECT_EQ(r.streaming, 1);
        EXPECT_EQ(r.ended.size(), 1u);
        ASSERT_FALSE(r.stats.empty());
        // The configured height limit of 360 at 16:9 gives 360 × 16 / 9 = 640.
        EXPECT_EQ(r.stats[0].width, 640);
        EXPECT_EQ(r.stats[0].height, 360);
        EXPECT_FALSE(r.stats[0].audio);
        // A loose bound, a third of the configured 30 fps, since the measured rate depends on the
        // machine's load.
        EXPECT_GT(r.stats[0].fps, 10);
        EXPECT_TRUE(r.verdicts.empty());  // the test pattern is never judged
    }
    // The first frame is a key frame starting with the parameter sets.
    auto frames = tv.videoFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].keyframe);
    // Has to stop the test when it fails, because the next line reads five bytes from the start of
    // the frame.
    ASSERT_GE(frames[0].data.size(), 5u);
    EXPECT_EQ(Bytes(frames[0].data.begin(), frames[0].data.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));

    // A second stop does nothing and sends nothing: it has run once the session is gone.
    session->stop();
    EXPECT_TRUE(released(session));
    EXPECT_EQ(tv.control().count(CastNamespace::receiver, "STOP"), 1u);
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.ended.size(), 1u);
}

// Each case alters one reply of the TV and expects the matching reason, with no streaming report
// and no video frame. NOT_FOUND has a text of its own; other launch failures quote the reason in
// brackets, or the message type when there is no reason.
TEST(CastSession, TheTvRefusing) {
    struct Case {
        const char* name;
        std::function<void(FakeMirrorTV::Options&)> setup;
        std::string reason;
    } cases[] = {
        {"launch not found",
         [](auto& o) { o.launchReply = json{{"type", "LAUNCH_ERROR"}, {"reason", "NOT_FOUND"}}; },
         "This TV can't show a computer screen. You can still play videos on it with Video File mode."},
        {"launch error without reason", [](auto& o) { o.launchReply = json{{"type", "LAUNCH_ERROR"}}; },
         "The TV couldn't start mirroring (LAUNCH_ERROR). Try again, or restart the TV."},
        {"invalid request", [](auto& o) { o.launchReply = json{{"type", "INVALID_REQUEST"}, {"reason", "BUSY"}}; },
         "The TV couldn't start mirroring (BUSY). Try again, or restart the TV."},
        {"error answer",
         [](auto& o) {
             // The error's description is carried over into the text shown to the user, after "TV
             // rejected the stream: ".
             o.answer = [](const json&, uint16_t) {
                 return json{{"type", "ANSWER"}, {"result", "error"}, {"error", {{"description", "no decoder"}}}};
             };
         },
         "TV rejected the stream: no decoder"},
        {"unusable answer",
         [](auto& o) {
             // The result says "ok", but 70000 is above 65535, the highest UDP port, so the
             // session has to check the values and not just the result.
             o.answer = [](const json&, uint16_t) {
                 return json{{"type", "ANSWER"},
                             {"result", "ok"},
                             {"answer", {{"udpPort", 70000}, {"sendIndexes", {0}}, {"ssrcs", {1}}}}};
             };
         },
         "TV sent an unusable answer"},
    };
    // A new TV, Reports and session for each case, so no count carries over. A failed ASSERT ends
    // the whole test, and the trace names the case it happened in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMirrorTV::Options o;
        c.setup(o);
        FakeMirrorTV tv(o);
        Reports r;
        auto session = makeSession(tv, r);
        session->start();
        ASSERT_TRUE(r.waitEnded());
        EXPECT_EQ(r.reason(), c.reason);
        EXPECT_EQ(r.streaming, 0);
        EXPECT_TRUE(tv.control().waitForDisconnect(5));
        EXPECT_TRUE(tv.videoFrames().empty());
        EXPECT_TRUE(released(session));
    }
}

// The TV goes silent at one of two points: after LAUNCH, or after OFFER once the launch was
// answered. A null JSON reply makes the fake TV say nothing.
TEST(CastSession, WatchdogsEndASilentTv) {
    struct Case {
        bool launchAnswered;
        double wait;
        std::string reason;
    } cases[] = {
        {false, CastSession::kLaunchTimeout,
         "The TV didn't start mirroring. Close any app that's open on the TV, or restart the TV, then try again."},
        {true, CastSession::kAnswerTimeout, "The TV didn't accept the stream. Restart the TV and try again."},
    };
    for (const auto& c : cases) {
        auto runner = FakeRunner::make();
        FakeMirrorTV::Options o;
        if (!c.launchAnswered) o.launchReply = json(nullptr);
        o.answer = [](const json&, uint16_t) { return json(nullptr); };
        FakeMirrorTV tv(o);
        Reports r;
        auto session = makeSession(tv, r, patternConfig(), runner);
        session->start();
        // The last message the session sends before it starts waiting. Time is moved on only after
        // the TV has it, so that the right timeout is being measured.
        std::string last = c.launchAnswered ? "OFFER" : "LAUNCH";
        ASSERT_TRUE(runner->runUntil([&] { return std::ranges::count(tv.events(), last) > 0; }));
        // Brackets the timeout: for a limit T the session must still be running at about T − 0.5 s
        // and have ended by T + 0.5 s. The end is checked without waiting, as it must come out of
        // the advance itself.
        runner->advance(c.wait - 0.5);
        EXPECT_FALSE(r.hasEnded());
        runner->advance(1.0);
        ASSERT_TRUE(r.hasEnded());
        EXPECT_EQ(r.reason(), c.reason);
        runner->advance(1.0);  // the channel closes 0.3 s after the end
        // Polls with a zero timeout because this thread also drives the runner; blocking here
        // would keep the session's own work from running.
        EXPECT_TRUE(runner->runUntil([&] { return tv.control().waitForDisconnect(0); }));
        // The steps of released(), written out because that helper has no runner to drive.
        std::weak_ptr<CastSession> weak = session;
        session.reset();
        EXPECT_TRUE(runner->runUntil([&] { return weak.expired(); }, 5));
    }
}

TEST(CastSession, TheApplicationClosingOnTheTvEndsTheCast) {
    // The application can vanish in two ways, by a status or by a CLOSE, and both must give the
    // same reason.
    for (bool byStatus : {true, false}) {
        FakeMirrorTV tv;
        Reports r;
        auto session = makeSession(tv, r);
        session->start();
        ASSERT_TRUE(r.waitFor([&] { return r.streaming == 1; }));
        // Neither a malformed status nor a CLOSE of another connection ends it.
        tv.control().send(CastNamespace::receiver, "receiver-0", "*", {{"type", "RECEIVER_STATUS"}});
        tv.control().send(CastNamespace::receiver, "receiver-0", "*",
                          {{"type", "RECEIVER_STATUS"}, {"status", {{"applications", "none"}}}});
        tv.control().send(CastNamespace::connection, "receiver-0", "*", {{"type", "CLOSE"}});
        tv.control().send(CastNamespace::receiver, "receiver-0", "*", {{"type", "LAUNCH"}});
        // Makes sure the stray messages above have been handled. Without it, the check that the
        // session is still running could pass simply because they had not arrived yet.
        answerAgainAndWaitForTheSession(tv, 2);
        EXPECT_FALSE(r.hasEnded());
        if (byStatus)
            tv.closeApplicationByStatus();
        else
            tv.closeApplicationByClose();
        ASSERT_TRUE(r.waitEnded());
        EXPECT_EQ(r.reason(), "Mirroring was closed on the TV");
        // The application is already gone, so the session must not ask the TV to stop it.
        EXPECT_EQ(tv.control().count(CastNamespace::receiver, "STOP"), 0u);
        EXPECT_TRUE(released(session));
    }
}

TEST(CastSession, StopBeforeTheLaunchSendsNoStop) {
    FakeMirrorTV::Options o;
    o.launchReply = json(nullptr);
    FakeMirrorTV tv(o);
    Reports r;
    auto session = makeSession(tv, r);
    session->start();
    // Places the stop between LAUNCH and its reply. No session id has arrived by then, and STOP
    // has to name one.
    ASSERT_TRUE(tv.waitForEvent("LAUNCH"));
    session->stop();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_EQ(r.reason(), std::nullopt);
    EXPECT_TRUE(tv.control().waitForDisconnect(5));
    EXPECT_EQ(tv.control().count(CastNamespace::receiver, "STOP"), 0u);
    EXPECT_TRUE(released(session));
}

TEST(CastSession, ASecondAnswerBuildsNoSecondPipeline) {
    FakeMirrorTV tv;
    Reports r;
    auto session = makeSession(tv, r);
    session->start();
    ASSERT_TRUE(r.waitFor([&] { return r.streaming == 1; }));
    ASSERT_TRUE(tv.waitForVideoFrames(10));
    // The TV repeats its answer, pointing somewhere else.
    answerAgainAndWaitForTheSession(tv, 2);
    // Counted after the second answer was handled, so the 15 further frames show that video still
    // reaches the first address. With 12 frames so far, the test waits for 27.
    size_t before = tv.videoFrames().size();
    ASSERT_TRUE(tv.waitForVideoFrames(before + 15));
    EXPECT_FALSE(r.reason());
    session->stop();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_TRUE(released(session));
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.streaming, 1);
}

TEST(CastSession, KeepsItselfAliveUntilItHasEnded) {
    FakeMirrorTV tv;
    Reports r;
    std::weak_ptr<CastSession> weak;
    {
        auto session = makeSession(tv, r);
        // Taken before the block ends, as the weak pointer is then the test's only view of the
        // session; it does not keep the session alive.
        weak = session;
        session->start();
    }  // the owner lets go at once
    ASSERT_TRUE(r.waitFor([&] { return r.streaming == 1; }));
    tv.closeApplicationByClose();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_TRUE(tv.control().waitForDisconnect(5));
    // Once ended and its channel closed, nothing holds it any longer.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 5));
}

TEST(CastSession, LostPacketsAreResentAndPictureLossGivesAKeyFrame) {
    FakeMirrorTV::Options o;
    o.dropEvery = 20;
    FakeMirrorTV tv(o);
    Reports r;
    CastSession::Config c = patternConfig();
    c.maxHeight = 1080;  // key frames of many packets
    c.fps = 60;
    auto session = makeSession(tv, r, c);
    session->start();
    ASSERT_TRUE(tv.waitForVideoFrames(50));

    // A picture-loss indication: the next key frame follows within a few frames, counted in
    // frames rather than milliseconds so that a loaded machine cannot fail it (no periodic key
    // frame comes this soon, so without the indication none would).
    size_t before = tv.videoFrames().size();
    ASSERT_TRUE(tv.requestKeyFrame());
    std::optional<size_t> keyIndex = waitForKeyFrame(tv, before, 20);
    ASSERT_TRUE(keyIndex) << "no key frame after the picture-loss indication";
    // With 50 frames before the request, a key frame at index 58 still passes and one at 59 fails.
    EXPECT_LE(*keyIndex - before, 8u) << "the key frame came " << *keyIndex - before << " frames later";

    // Two more seconds of the stream, counted in frames.
    ASSERT_TRUE(tv.waitForVideoFrames(tv.videoFrames().size() + 120, 30));
    session->stop();
    ASSERT_TRUE(r.waitEnded());
    // Every 20th packet was lost; retransmissions bring back at least 99 % of the frames sent.
    auto frames = tv.videoFrames();
    auto packets = tv.media()->packets();
    // Starting at −1 makes `lastId + 1` the number of frames sent, as ids count from 0. Only
    // packets with the video ssrc are considered, while drops are counted over all packets.
    int64_t lastId = -1;
    size_t dropped = 0;
    for (const auto& p : packets) {
        if (p.ssrc == tv.videoSsrc()) lastId = std::max(lastId, p.frameId);
        dropped += p.dropped;
    }
    EXPECT_GE(dropped, 3u);
    // Keeps the ratio below from being judged on a handful of frames.
    ASSERT_GT(lastId, 60);
    // If the last id is 199, then 200 frames were sent and at least 198 must have been completed.
    EXPECT_GE(double(frames.size()), 0.99 * double(lastId + 1)) << frames.size() << " of " << lastId + 1;
    EXPECT_TRUE(released(session));
}

// Uses a real 3840×2160 virtual screen because the test pattern gets no verdict. Three separate
// losses must give a negative verdict within 3.5 s; one loss reported ten times counts once and
// must give a positive verdict within 11.5 s.
TEST(CastSession, HighResolutionVerdictCountsEachLossOnce) {
    Xvfb x(3840, 2160);
    ASSERT_TRUE(x.ok());
    x.fillRoot(0, 0, 3840, 2160, 0x204080);
    struct Case {
        bool separateLosses;  // three losses, each after the previous key frame arrived
        bool keepsUp;
        double within;  // seconds of streaming
    } cases[] = {{true, false, 3.5}, {false, true, 11.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.separateLosses ? "three losses" : "one loss, repeated");
        FakeMirrorTV tv;
        Reports r;
        CastSession::Config config;
        config.audio = false;
        config.fps = 30;
        config.maxHeight = 2160;
        auto session = makeSession(tv, r, config);
        session->start();
        ASSERT_TRUE(r.waitFor([&] { return r.streaming == 1; }));
        ASSERT_TRUE(tv.waitForVideoFrames(1));
        // The clock starts at the first completed frame, so connecting and starting up do not
        // count against the limit.
        double streamingAt = Dispatch::now();
        for (int loss = 0; loss < (c.separateLosses ? 3 : 1); ++loss) {
            // Read before the indications go out, so that only a key frame completed after them is
            // accepted.
            size_t seen = tv.videoFrames().size();
            // A receiver repeats its indication until the key frame is complete.
            for (int repeat = 0; repeat < (c.separateLosses ? 1 : 10); ++repeat) ASSERT_TRUE(tv.requestKeyFrame());
            std::optional<size_t> keyAt = waitForKeyFrame(tv, seen, 5);
            ASSERT_TRUE(keyAt);
            // The TV acknowledges each frame as it completes: by the next frame the sender has the
            // key frame's acknowledgement.
            ASSERT_TRUE(tv.waitForVideoFrames(*keyAt + 2, 5));
        }
        // Waits longer than either limit, so a slightly late verdict fails the next check, which
        // shows the time it took.
        ASSERT_TRUE(r.waitFor([&] { return !r.verdicts.empty(); }, 15));
        EXPECT_LT(Dispatch::now() - streamingAt, c.within);
        {
            std::lock_guard lk(r.mu);
            // Comparing the whole list also fails if a second verdict was reported.
            EXPECT_EQ(r.verdicts, std::vector<bool>{c.keepsUp});
            EXPECT_EQ(r.stats.back().height, 2160);
        }
        session->stop();
        ASSERT_TRUE(r.waitEnded());
        // Inside the loop, so the first session is gone before the second one starts on the same
        // screen.
        EXPECT_TRUE(released(session));
    }
}
