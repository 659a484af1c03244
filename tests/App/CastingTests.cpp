// The casting road of the screen modes, driven through the model: the session's configuration
// from the settings, its reports on the main thread, the user's stop, a refusing TV, the
// fall-back to 1080p, the cast parked until screen recording is allowed, the second screen,
// and a whole cast of a private X server's screen to the fake TV.
#include <gtest/gtest.h>

#include <QObject>
#include <thread>

#include "Kit/Environment.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/Xvfb.h"
#include "ModelTestKit.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/X11/X11Display.h"
#include "Support/TVMirrorMemory.h"

namespace mira {
namespace {

using nlohmann::json;
using test::FakeMirrorTV;
using test::runEventsUntil;
using Phase = AppModel::Phase;

// The whole text of lastError() while a cast is parked. It is compared word for word, so a change
// to the model's message has to be made here too.
const char* const kParkedMessage =
    "Allow Miravellon to record the screen in your desktop's privacy settings. "
    "Casting starts automatically.";

// A TV that takes the connection and never answers the launch: a session to it stays connecting.
FakeMirrorTV::Options silentLaunch() {
    FakeMirrorTV::Options o;
    o.launchReply = json(nullptr);
    return o;
}

// Builds the model on a fake platform and records what it does: the platform's castSessionMade
// hook notes each session and its configuration, the phaseChanged signal each phase. Sessions are
// held only weakly, so the fixture never keeps one alive and TearDown can tell whether it was let
// go. The hooks capture this and read displayHeights and windowHeight when they are called, so a
// test may change both after make().
class CastingTest : public test::ModelTest {
protected:
    void TearDown() override {
        // Every session ends and lets itself go before the next test.
        if (model && model->phase() != Phase::idle) model->toggleCasting();
        // Sessions finish on the event loop, so events are run for up to 20 seconds for each one
        // until its weak pointer expires. A strong reference left behind in a member or a callback
        // makes the test fail here.
        for (auto& weak : sessions)
            EXPECT_TRUE(runEventsUntil([&] { return weak.expired(); }, 20)) << "a session outlived its test";
        // The base class comes last, after the loop above has run the events that the ending
        // sessions still needed.
        test::ModelTest::TearDown();
    }

    // Puts a new model into the member and returns it too; a second call replaces the first model.
    // The recorded sessions, configs and phases are not cleared, so a test that calls this in a
    // loop has to compare against the earlier count.
    std::shared_ptr<AppModel> make(bool screenAccess = true) {
        auto p = fake->platform();
        p.screenAccessGranted = [screenAccess] { return screenAccess; };
        // An id missing from the map stands for a display whose height cannot be read.
        p.displayHeight = [this](uint32_t id) -> std::optional<int> {
            auto it = displayHeights.find(id);
            if (it == displayHeights.end()) return std::nullopt;
            return it->second;
        };
        p.windowHeight = [this](uint32_t) { return windowHeight; };
        // Called for each session the model makes. The configuration is copied at this moment, so
        // it can still be checked after the session itself is gone.
        p.castSessionMade = [this](CastSession& s) {
            s.setAudioPlatform(test::inertAudioPlatform());
            sessions.push_back(s.weak_from_this());
            configs.push_back(s.config());
        };
        model = AppModel::make(p);
        // What the check of the application's creation would have found.
        model->setScreenPermission(screenAccess);
        // Connected once the model exists, so the idle phase it starts in is not recorded: a cast
        // started and stopped leaves connecting, idle.
        QObject::connect(model.get(), &AppModel::phaseChanged, [this] { phases.push_back(model->phase()); });
        return model;
    }

    // Id and name can be varied while the endpoint stays that of the fake, so one fake TV can be
    // listed as two devices.
    CastDevice device(const FakeMirrorTV& tv, std::string id = "tv-1", std::string name = "Living Room") {
        return {std::move(id), std::move(name), "Chromecast Ultra", tv.endpoint(), "0123456789abcdef0123456789abcdef"};
    }

    // The newest session, or null when none was made or it is already gone. The result is a strong
    // reference: as long as a test holds it, that session cannot expire.
    std::shared_ptr<CastSession> current() {
        return sessions.empty() ? nullptr : sessions.back().lock();
    }

    // Returns false when the time runs out and reports nothing itself, so the caller has to assert
    // the result.
    bool waitIdle(double seconds = 30) {
        return runEventsUntil([&] { return model->phase() == Phase::idle; }, seconds);
    }

    std::map<uint32_t, int> displayHeights;
    // One height for whichever window is asked about; empty stands for a window whose size cannot
    // be read.
    std::optional<int> windowHeight;
    std::vector<std::weak_ptr<CastSession>> sessions;
    std::vector<CastSession::Config> configs;
    std::vector<Phase> phases;
};

// Each row applies all its settings, starts a cast, compares the configuration the session was
// made with and stops again. The model and its settings carry over from row to row, which is why a
// row sets everything and not just what it is about.
TEST_F(CastingTest, TheConfigurationFollowsTheSettingsWithTheLimitsOfACast) {
    FakeMirrorTV tv(silentLaunch());
    fake->displays = {{5, "DP-1"}, {6, "HDMI-1"}};
    fake->mainDisplay = 5;
    displayHeights = {{5, 1440}, {6, 900}};
    windowHeight = 1400;
    auto m = make();
    auto dev = device(tv);
    m->setDevices({dev});

    // Quality 3 follows the source: 1440 lines stay 1440 and 900 are raised to 1080. A height
    // remembered for the TV acts as a ceiling: with 1080 remembered the 1440-line display is cast
    // at 1080, with 2160 remembered it stays at 1440. Quality 0 gives 1080 at 60 frames per
    // second, quality 2 gives 720 at 30.
    struct Case {
        const char* name;
        CastMode mode;
        int64_t quality;
        double bitrate;
        int64_t latency;
        bool audio, silent, privacy;
        std::optional<int> remembered;  // the TV's remembered height
        uint32_t display;
        // Expected:
        int64_t maxHeight, fps;
        // Bitrate and delay as the session gets them, which can differ from the chosen ones: in
        // the row on the limits, 25 becomes 20 and 50 ms becomes 100 ms.
        double mbps;
        int64_t delayMs;
        // Needs both the silent setting and sound being sent. The last row has silent on and audio
        // off, and expects false.
        bool muteMac;
        CaptureTarget target;
    } cases[] = {
        {"native on a 1440-line display", CastMode::mirror, 3, 10, 200, true, true, false, std::nullopt, 5, 1440, 60,
         10, 200, true, CaptureTarget::display(5)},
        {"native on a 900-line display", CastMode::mirror, 3, 10, 200, true, false, false, std::nullopt, 6, 1080, 60,
         10, 200, false, CaptureTarget::display(6)},
        {"native, TV remembered at 1080", CastMode::mirror, 3, 10, 200, true, false, false, 1080, 5, 1080, 60, 10,
         200, false, CaptureTarget::display(5)},
        {"native, TV remembered at 2160", CastMode::mirror, 3, 10, 200, true, false, false, 2160, 5, 1440, 60, 10,
         200, false, CaptureTarget::display(5)},
        {"native window", CastMode::window, 3, 10, 200, true, false, false, std::nullopt, 5, 1400, 60, 10, 200, false,
         CaptureTarget::window(77)},
        {"limits of a cast", CastMode::mirror, 0, 25, 50, true, true, true, std::nullopt, 5, 1080, 60, 20, 100, true,
         CaptureTarget::display(5)},
        {"no sound never mutes", CastMode::mirror, 2, 4, 400, false, true, false, std::nullopt, 5, 720, 30, 4, 400,
         false, CaptureTarget::display(5)},
    };
    // Chosen once for all rows. Only the row in window mode may pick it up; the mirror rows have
    // to target their display although a window is selected.
    m->setSelectedWindow(77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m->setMode(c.mode);
        m->setQualityID(c.quality);
        m->setBitrate(c.bitrate);
        m->setLatency(c.latency);
        m->setSendAudio(c.audio);
        m->setSilentMac(c.silent);
        m->setPrivacyMode(c.privacy);
        m->setSelectedDisplay(c.display);
        // The remembered height is kept under the TV's key and outlives a row, so a row without
        // one has to erase what an earlier row stored.
        if (c.remembered)
            TVMirrorMemory::remember(*c.remembered, dev.tvKey());
        else
            TVMirrorMemory::forget(dev.tvKey());

        size_t before = configs.size();
        m->startCasting(dev.id);
        // Without this check a start that made no session would go on to compare the configuration
        // left by the row before.
        ASSERT_EQ(configs.size(), before + 1);
        const auto& got = configs.back();
        EXPECT_EQ(got.maxHeight, c.maxHeight);
        EXPECT_EQ(got.fps, c.fps);
        EXPECT_EQ(got.bitrateMbps, c.mbps);
        EXPECT_EQ(got.delayMs, c.delayMs);
        EXPECT_EQ(got.audio, c.audio);
        EXPECT_EQ(got.muteMac, c.muteMac);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.hideNotifications, c.privacy);
        EXPECT_FALSE(got.testPattern);
        // The stored settings keep what the user chose.
        EXPECT_EQ(settings().number("bitrate"), c.bitrate);
        EXPECT_EQ(settings().integer("delay"), c.latency);
        // The next row needs an idle model, because a start during a cast changes nothing but the
        // selected TV.
        m->toggleCasting();
        EXPECT_EQ(m->phase(), Phase::idle);
    }
}

// The source's height is kept between 1080 and 2160: 900 gives 1080, 2880 gives 2160, and 1440 or
// 1400 pass unchanged. A display or window without a readable size gives 1080. Extend mode gives
// 1080 too, even with the 2880-line display selected, since it does not cast that display.
TEST_F(CastingTest, NativeHeightOfEachSource) {
    fake->displays = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}};
    displayHeights = {{1, 1440}, {2, 900}, {3, 2880}};
    auto m = make();
    struct Case {
        CastMode mode;
        uint32_t display;
        std::optional<int> window;
        int64_t want;
    } cases[] = {
        {CastMode::mirror, 1, {}, 1440}, {CastMode::mirror, 2, {}, 1080}, {CastMode::mirror, 3, {}, 2160},
        {CastMode::mirror, 4, {}, 1080},  // a display whose size cannot be read
        {CastMode::window, 1, 1400, 1400}, {CastMode::window, 1, std::nullopt, 1080},
        {CastMode::extend, 3, {}, 1080},
    };
    for (const auto& c : cases) {
        m->setMode(c.mode);
        m->setSelectedDisplay(c.display);
        windowHeight = c.window;
        EXPECT_EQ(m->nativeHeight(), c.want) << rawValue(c.mode) << " " << c.display;
    }
}

TEST_F(CastingTest, StartRequestsThatDoNothing) {
    FakeMirrorTV tv(silentLaunch());
    // With a single window on offer, whatever the model selects by itself after fetching the list
    // can only be 41.
    fake->windows = std::vector<X11Window>{{41, "Notes", "Editor", 99, {0, 0, 800, 600}, true, false}};
    auto m = make();
    // No TV selected, then a selected TV that is not listed: nothing, and nothing said.
    m->startCasting();
    // A selected id that is not in the device list is treated like no selection: no phase change
    // and no message.
    m->setSelectedDevice("gone");
    m->toggleCasting();
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_FALSE(m->lastError());
    EXPECT_EQ(m->statusText(), "Ready to cast");

    // Window mode without a chosen window: a message and a fresh window list, no session.
    m->setDevices({device(tv)});
    m->selectMode(CastMode::window);
    // Entering window mode fetches the list and selects a window later, on the event loop. The
    // test waits for that first, since a late result could otherwise undo the clearing on the next
    // line.
    ASSERT_TRUE(runEventsUntil([&] { return m->selectedWindow().has_value(); }));
    m->setSelectedWindow(std::nullopt);
    m->startCasting("tv-1");
    EXPECT_EQ(m->lastError(), "Choose a window to cast first.");
    EXPECT_EQ(m->phase(), Phase::idle);
    // The refused start has asked for the list again, and its arrival selects window 41 anew. That
    // is why the same call succeeds further down.
    EXPECT_TRUE(runEventsUntil([&] { return m->selectedWindow() == 41u; }));
    EXPECT_TRUE(sessions.empty());
    // A start while a cast runs changes only the selection.
    m->startCasting("tv-1");
    ASSERT_EQ(m->phase(), Phase::connecting);
    // No device called tv-2 is listed, yet it becomes the selection, and the running session is
    // neither replaced nor joined by another.
    m->startCasting("tv-2");
    EXPECT_EQ(m->selectedDevice(), "tv-2");
    EXPECT_EQ(sessions.size(), 1u);
}

// On Wayland the X window list is XWayland's: window mode starts with no window chosen and
// leaves the choice to the desktop's chooser.
TEST_F(CastingTest, OnWaylandWindowModeStartsWithoutAListedWindow) {
    FakeMirrorTV tv(silentLaunch());
    fake->displayServer = DisplayServer::wayland;
    // The fake does offer a window, so the empty list checked at the end means the model left it
    // out, not that there was none.
    fake->windows = std::vector<X11Window>{{41, "Notes", "Editor", 99, {0, 0, 800, 600}, true, false}};
    auto m = make();
    m->setDevices({device(tv)});
    m->selectMode(CastMode::window);
    m->startCasting("tv-1");
    EXPECT_FALSE(m->lastError());
    ASSERT_EQ(m->phase(), Phase::connecting);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_TRUE(configs[0].target.isWindow());
    // Gives a window list that was fetched after all the time to arrive, so that the two checks
    // for its absence carry weight.
    test::drainEvents(0.2);
    EXPECT_TRUE(m->windows().empty());
    EXPECT_FALSE(m->selectedWindow());
}

TEST_F(CastingTest, TheUserStopsAndLateReportsOfTheStoppedSession) {
    FakeMirrorTV tv(silentLaunch());
    auto m = make();
    m->setDevices({device(tv)});
    // An old message, there to show that a new start clears it.
    m->setLastError("old news");
    m->startCasting("tv-1");
    EXPECT_EQ(m->phase(), Phase::connecting);
    EXPECT_EQ(m->statusText(), "Connecting to Living Room\u2026");
    EXPECT_EQ(m->castingDeviceName(), "Living Room");
    EXPECT_FALSE(m->lastError());
    // Holding the session keeps it alive past the stop, so that its callbacks can still be called
    // by hand further down.
    auto session = current();
    ASSERT_TRUE(session);
    // Waits until the launch has reached the TV, so the stop meets a session in the middle of
    // connecting.
    ASSERT_TRUE(tv.waitForEvent("LAUNCH"));

    m->toggleCasting();
    // Idle at once, before the session has heard of the stop.
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_EQ(m->statusText(), "Ready to cast");
    EXPECT_FALSE(m->castingDeviceName());
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::connecting, Phase::idle}));

    // The stopped session still reports: text and statistics show, the rest is dropped.
    CastSession::LiveStats stats;
    stats.fps = 30;
    session->onStatus("Stopping\u2026");
    session->onStats(stats);
    session->onStreaming();
    session->onAudioPermissionNeeded(true);
    session->onEnded(std::string("The TV went away"));
    // The statistics are an effect that can be waited for. The drain after them lets the reports
    // sent later arrive as well; without it the checks that nothing changed could pass simply by
    // being early.
    ASSERT_TRUE(runEventsUntil([&] { return m->stats().has_value(); }));
    test::drainEvents(0.2);
    EXPECT_EQ(m->statusText(), "Stopping\u2026");
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_FALSE(m->audioPermissionNeeded());
    EXPECT_FALSE(m->lastError());
    session.reset();
}

TEST_F(CastingTest, ARefusingTvEndsTheCastWithItsReason) {
    FakeMirrorTV::Options o;
    o.launchReply = json{{"type", "LAUNCH_ERROR"}, {"reason", "NOT_ALLOWED"}};
    FakeMirrorTV tv(o);
    auto m = make();
    m->setDevices({device(tv)});
    m->startCasting("tv-1");
    ASSERT_TRUE(waitIdle());
    // The wording of the reason is not fixed here, only that there is a message and that it has
    // some text.
    ASSERT_TRUE(m->lastError());
    EXPECT_FALSE(m->lastError()->empty());
    EXPECT_EQ(m->statusText(), "Ready to cast");
    EXPECT_FALSE(m->castingDeviceName());
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::connecting, Phase::idle}));
}

TEST_F(CastingTest, TheResolutionVerdict) {
    FakeMirrorTV tv(silentLaunch());
    fake->displays = {{5, "DP-1"}};
    fake->mainDisplay = 5;
    displayHeights = {{5, 2160}};
    auto m = make();
    auto dev = device(tv);
    m->setDevices({dev});
    m->setQualityID(3);

    // Keeps up: the height is remembered, the cast goes on.
    m->startCasting("tv-1");
    ASSERT_EQ(configs.back().maxHeight, 2160);
    // The verdict is given by hand, because a cast whose launch is never answered does not get as
    // far as judging a stream.
    current()->onResolutionVerdict(true);
    ASSERT_TRUE(runEventsUntil([&] { return TVMirrorMemory::limit(dev.tvKey()) == 2160; }));
    EXPECT_EQ(sessions.size(), 1u);
    m->toggleCasting();

    // Cannot keep up: remembered at 1080, and a new session at 1080 replaces the old one.
    phases.clear();
    m->startCasting("tv-1");
    // Kept so that the session can go on reporting after it has been replaced.
    auto first = current();
    // The 2160 remembered a moment ago is a ceiling equal to the display's own height, so this
    // cast begins at full height again.
    ASSERT_EQ(configs.back().maxHeight, 2160);
    first->onResolutionVerdict(false);
    // Three in all: the one that kept up, the one that did not, and its replacement at 1080.
    ASSERT_TRUE(runEventsUntil([&] { return sessions.size() == 3; }));
    EXPECT_EQ(configs.back().maxHeight, 1080);
    EXPECT_EQ(TVMirrorMemory::limit(dev.tvKey()), 1080);
    // The switch goes through idle: the old cast is ended before the new one starts, and both
    // changes are signalled.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::connecting, Phase::idle, Phase::connecting}));
    EXPECT_EQ(m->phase(), Phase::connecting);
    EXPECT_EQ(m->lastError(), "Living Room couldn't keep up with full detail, so Miravellon switched to 1080p. "
                              "Choose Native 4K again to retry.");
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> checks;
    // The fake collects events of other kinds too. Only the checks are picked out, and there has
    // to be one for each of the two verdicts.
    for (const auto& e : fake->events)
        if (e.first == "mirror.nativeCheck") checks.push_back(e);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].second, (std::map<std::string, std::string>{{"tv", "Chromecast Ultra"}, {"reason", "ok"}}));
    EXPECT_EQ(checks[1].second,
              (std::map<std::string, std::string>{{"tv", "Chromecast Ultra"}, {"reason", "fallback"}}));

    // Its late reports change nothing (that it was stopped shows when the test ends: it is let go).
    first->onResolutionVerdict(false);
    first->onEnded(std::string("late"));
    test::drainEvents(0.2);
    // The repeated verdict must not lead to a fourth session, and the end reported by the replaced
    // session must not end the new cast.
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_EQ(m->phase(), Phase::connecting);
    first.reset();
}

TEST_F(CastingTest, ACastParkedUntilScreenRecordingIsAllowed) {
    test::ScopedEnvironment env;
    env.unset("DISPLAY");  // no screen to record
    FakeMirrorTV tv(silentLaunch());
    auto m = make(/*screenAccess=*/false);
    m->setDevices({device(tv)});
    // A lower bound for the stored parking time. Further down a missing time reads as 0, which
    // lies below it and fails.
    double before = Dispatch::wallNow();
    m->startCasting("tv-1");
    // Parking shows only after events have run, so it is waited for and not checked straight after
    // the start.
    ASSERT_TRUE(runEventsUntil([&] { return m->waitingForPermission(); }));
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_EQ(m->statusText(), "Waiting for Screen Recording permission\u2026");
    EXPECT_EQ(m->lastError(), kParkedMessage);
    // The parked cast lives in the settings as the TV's id and a time, the two entries that
    // startPendingCastIfReady() works from.
    EXPECT_EQ(settings().string("pendingCast"), "tv-1");
    EXPECT_GE(settings().number("pendingCastAt").value_or(0), before);
    EXPECT_TRUE(sessions.empty());

    // The cast button cancels it; the time it was parked stays.
    m->toggleCasting();
    EXPECT_FALSE(m->waitingForPermission());
    EXPECT_FALSE(settings().contains("pendingCast"));
    EXPECT_TRUE(settings().contains("pendingCastAt"));
    EXPECT_EQ(m->statusText(), "Ready to cast");
    EXPECT_FALSE(m->lastError());
    EXPECT_EQ(m->phase(), Phase::idle);
}

// The two entries are written by hand and the model is asked to resume. A cast parked 599 seconds
// ago starts and one of 600 does not, nor does one without a time or with a time 30 seconds ahead;
// these refusals also delete pendingCast. A TV that is not listed yet is no refusal: the entry
// stays until it appears.
TEST_F(CastingTest, AParkedCastResumesWithinTenMinutes) {
    FakeMirrorTV tv(silentLaunch());
    auto dev = device(tv);
    auto other = device(tv, "tv-2", "Kitchen");
    struct Case {
        const char* name;
        std::optional<double> age;  // none: no "pendingCastAt"
        bool listed;
        bool starts;
        bool keptParked;
    } cases[] = {
        {"599 s", 599, true, true, false},
        {"600 s", 600, true, false, false},
        {"no time stored", std::nullopt, true, false, false},
        {"parked in the future", -30, true, false, false},
        {"TV not listed yet", 10, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make();
        m->setDevices(c.listed ? std::vector<CastDevice>{other, dev} : std::vector<CastDevice>{other});
        // Another TV is selected first, so a resumed cast shows itself by moving the selection to
        // tv-1.
        m->setSelectedDevice("tv-2");
        settings().set("pendingCast", "tv-1");
        if (c.age)
            settings().set("pendingCastAt", Dispatch::wallNow() - *c.age);
        else
            settings().remove("pendingCastAt");
        // Sessions of earlier rows remain in the list, so only the growth during this call counts.
        size_t before = sessions.size();
        m->startPendingCastIfReady();
        EXPECT_EQ(sessions.size(), before + (c.starts ? 1 : 0));
        EXPECT_EQ(m->phase(), c.starts ? Phase::connecting : Phase::idle);
        EXPECT_EQ(m->selectedDevice(), c.starts ? "tv-1" : "tv-2");
        EXPECT_EQ(settings().contains("pendingCast"), c.keptParked);
        if (c.keptParked) {
            // The device list that lists it starts it.
            m->setDevices({other, dev});
            m->startPendingCastIfReady();
            EXPECT_EQ(m->phase(), Phase::connecting);
            EXPECT_FALSE(settings().contains("pendingCast"));
        }
        if (m->phase() != Phase::idle) m->toggleCasting();
    }
}

// A parked cast keeps its own mode and source; what the user picks while waiting does not alter
// it. A cast of window 20 still targets window 20 after window 30 and mirror mode were chosen, and
// on resuming, the model and the stored settings go back to the parked mode.
TEST_F(CastingTest, AParkedCastResumesWhatWasParked) {
    test::ScopedEnvironment env;
    env.unset("DISPLAY");  // no screen to record
    FakeMirrorTV tv(silentLaunch());
    fake->displays = {{5, "DP-1"}};
    fake->mainDisplay = 5;
    auto movie = std::filesystem::temp_directory_path() / "Parked.mkv";
    struct Case {
        const char* name;
        CastMode parkedMode;
        CastMode modeMeanwhile;
        CaptureTarget target;
    } cases[] = {
        {"a mirror, then Video File chosen", CastMode::mirror, CastMode::media, CaptureTarget::display(5)},
        {"a window, then another window", CastMode::window, CastMode::window, CaptureTarget::window(20)},
        {"a window, then mirror", CastMode::window, CastMode::mirror, CaptureTarget::window(20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make(/*screenAccess=*/false);
        m->setDevices({device(tv)});
        m->setMode(c.parkedMode);
        m->setSelectedWindow(20);
        m->startCasting("tv-1");
        ASSERT_TRUE(runEventsUntil([&] { return m->waitingForPermission(); }));

        m->setMode(c.modeMeanwhile);
        m->setSelectedWindow(30);
        // With a file set, media mode would have something to cast. A resume that wrongly followed
        // the present mode would then show up as a different target and mode.
        if (c.modeMeanwhile == CastMode::media) m->setMediaFile(movie);
        m->setScreenPermission(true);
        // The phase is checked with no events run in between, so the resumed session has to be
        // made inside this call.
        m->permissionGranted();
        ASSERT_EQ(m->phase(), Phase::connecting);
        EXPECT_EQ(configs.back().target, c.target);
        EXPECT_EQ(m->mode(), c.parkedMode);
        EXPECT_EQ(settings().string("mode"), rawValue(c.parkedMode));
        ASSERT_TRUE(m->attempt());
        EXPECT_EQ(m->attempt()->kind, rawValue(c.parkedMode));
        m->toggleCasting();
        m->setMediaFile(std::nullopt);
    }
}

// Two things hold a parked cast back without discarding it: missing permission and another cast
// that is running. In both cases pendingCast has to remain for a later attempt.
TEST_F(CastingTest, AParkedCastWaitsWhileThereIsNoPermissionOrACastRuns) {
    test::ScopedEnvironment env;
    env.unset("DISPLAY");
    FakeMirrorTV tv(silentLaunch());
    auto m = make(/*screenAccess=*/false);
    m->setDevices({device(tv), device(tv, "tv-2", "Kitchen")});
    settings().set("pendingCast", "tv-1");
    settings().set("pendingCastAt", Dispatch::wallNow());
    m->startPendingCastIfReady();
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_TRUE(settings().contains("pendingCast"));

    m->setScreenPermission(true);
    // Starts the cast to the second TV directly, so the parked one for tv-1 finds the model busy
    // although permission is there by now.
    m->beginSession(device(tv, "tv-2", "Kitchen"));
    m->startPendingCastIfReady();
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(settings().contains("pendingCast"));
}

TEST_F(CastingTest, TheClockTicksOnlyWhileACastRuns) {
    FakeMirrorTV tv(silentLaunch());
    auto m = make();
    m->setDevices({device(tv)});
    // From here on time moves only through advance(), which lets now() be compared for exact
    // equality.
    VirtualClock vc;
    m->startCasting("tv-1");
    ASSERT_EQ(m->phase(), Phase::connecting);
    vc.advance(1.0);
    ASSERT_TRUE(runEventsUntil([&] { return m->now() == Dispatch::wallNow(); }, 10));
    m->toggleCasting();
    double stopped = m->now();
    // Three seconds pass without a cast. A clock still ticking would have carried now() beyond the
    // value saved at the stop.
    vc.advance(3.0);
    test::drainEvents(0.2);
    EXPECT_EQ(m->now(), stopped);
    // The stopped session closes its channel in virtual time too.
    vc.advance(1.0);
    // Waited for inside the test: vc is destroyed when the body ends, before TearDown does its own
    // waiting.
    ASSERT_TRUE(runEventsUntil([&] { return sessions[0].expired(); }, 20));
}

TEST_F(CastingTest, TheSecondScreenLivesWhileItsCastRunsAndHalfASecondMore) {
    test::ScopedEnvironment env;
    // Without a display server the second screen cannot be made.
    env.unset("DISPLAY");
    {
        FakeMirrorTV tv(silentLaunch());
        auto m = make();
        m->setDevices({device(tv)});
        m->selectMode(CastMode::extend);
        m->startCasting("tv-1");
        EXPECT_EQ(m->lastError(), "Couldn't create the second screen on this computer.");
        EXPECT_EQ(m->phase(), Phase::idle);
        EXPECT_TRUE(sessions.empty());
    }

    // Twice the width of the main monitor set up below, which leaves another 1920 columns for a
    // second screen beside it.
    test::Xvfb x(3840, 1080);
    ASSERT_TRUE(x.ok());
    // Xvfb's single output pins the screen at its full size; with it off the size is free.
    x.xrandr({"--output", "screen", "--off"});
    auto d = X11Display::open();
    ASSERT_TRUE(d);
    d->addMonitor("Main", {0, 0, 1920, 1080}, 508, 286);
    // The screen shrinks to the main monitor's size, so a second one fits only once the screen
    // grows again, up to the 3840 by 1080 Xvfb was started with.
    d->setScreenSize({1920, 1080, 508, 286});
    // Asks the X server through xrandr whether the monitor exists, so the answer does not rest on
    // what the model believes.
    auto listed = [&] { return x.xrandr({"--listmonitors"}).find("Miravellon TV") != std::string::npos; };

    FakeMirrorTV tv(silentLaunch());
    auto m = make();
    m->setDevices({device(tv)});
    m->selectMode(CastMode::extend);
    m->setQualityID(3);
    // In place before the cast starts, so the half second until the screen is removed is counted
    // in virtual time.
    VirtualClock vc;
    m->startCasting("tv-1");
    ASSERT_EQ(m->phase(), Phase::connecting);
    ASSERT_TRUE(listed());
    // Kept for comparison after the restart: an equal target means the same screen was used again
    // and not a new one made.
    auto target = configs.back().target;
    EXPECT_TRUE(target.isDisplay());
    EXPECT_EQ(configs.back().maxHeight, 1080);

    // Stopped and started again within the half second: the same screen carries on.
    m->toggleCasting();
    vc.advance(0.3);
    test::drainEvents(0.1);
    // Without an id the start uses the selected TV, which the first start has set.
    m->startCasting();
    ASSERT_EQ(m->phase(), Phase::connecting);
    EXPECT_EQ(configs.back().target, target);
    // Now 0.6 s have passed since the stop, more than the half second after which the screen was
    // due to go. That it is still listed shows the restart called the removal off.
    vc.advance(0.3);
    test::drainEvents(0.1);
    EXPECT_TRUE(listed());

    // Stopped for good: gone half a second later.
    m->toggleCasting();
    // At 0.4 s the screen must still be there and at 0.6 s it must go, which pins the half second
    // from both sides.
    vc.advance(0.4);
    test::drainEvents(0.1);
    EXPECT_TRUE(listed());
    vc.advance(0.2);
    EXPECT_TRUE(runEventsUntil([&] { return !listed(); }, 10));
    // The stopped sessions also need time to pass before they let go. TearDown cannot advance it,
    // as vc no longer exists by then.
    vc.advance(1.0);
}

TEST_F(CastingTest, AWholeCastOfTheScreen) {
    test::Xvfb x(1280, 720);
    ASSERT_TRUE(x.ok());
    x.fillRoot(0, 0, 1280, 720, 0x3060A0);
    // This cast really records a screen, so the fake has to list the id the X server gives, not an
    // invented one as in the other tests.
    uint32_t screen = X11Display::open()->mainDisplayID();
    fake->displays = {{screen, "screen"}};
    fake->mainDisplay = screen;
    // With its default options the TV answers the launch, so the cast can get beyond connecting.
    FakeMirrorTV tv;
    auto m = make();
    m->setDevices({device(tv)});
    m->setQualityID(2);  // 720p, 30 frames per second
    m->setSendAudio(false);

    m->startCasting("tv-1");
    EXPECT_EQ(m->phase(), Phase::connecting);
    ASSERT_TRUE(runEventsUntil([&] { return m->phase() == Phase::casting; }, 60));
    EXPECT_EQ(m->statusText(), "Casting to Living Room");
    EXPECT_TRUE(m->castStarted());
    // Counted at the TV, which proves that video arrives there and not merely that the model says
    // it is casting.
    ASSERT_TRUE(tv.waitForVideoFrames(3, 30));
    // Statistics every two seconds.
    ASSERT_TRUE(runEventsUntil([&] { return m->stats().has_value(); }, 30));
    EXPECT_EQ(m->stats()->height, 720);

    m->toggleCasting();
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_FALSE(m->stats());
    EXPECT_FALSE(m->castStarted());
    // The model is idle at once, while the message to the TV goes out afterwards, so it has to be
    // waited for.
    EXPECT_TRUE(tv.waitForEvent("STOP"));
    EXPECT_TRUE(runEventsUntil([&] { return sessions[0].expired(); }, 20));
    EXPECT_FALSE(m->lastError());
    // Compared before the second cast, whose phases go into the same list.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::connecting, Phase::casting, Phase::idle}));

    // The TV closing the application ends the cast the same way, with a reason or without.
    m->startCasting();
    ASSERT_TRUE(runEventsUntil([&] { return m->phase() == Phase::casting; }, 60));
    // Nobody calls toggleCasting() here: the return to idle has to come from the session noticing
    // that its application is gone.
    tv.closeApplicationByStatus();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(m->statusText(), "Ready to cast");
}

}  // namespace
}  // namespace mira
