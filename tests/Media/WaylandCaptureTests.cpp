// Capture on a Wayland desktop, through the desktop portal and PipeWire: a private headless
// sway showing a known colour, the portal's answers (granted, refused, never), and the desktop
// ending the share under a running capture.
#include <gtest/gtest.h>

#include <chrono>

#include "Kit/PrivateBus.h"
#include "Kit/WaylandDesktop.h"
#include "Media/CaptureSink.h"
#include "Media/ScreenCapture.h"
#include "Media/VirtualDisplay.h"
#include "Platform/Runtime/Defaults.h"

using namespace mira;
using namespace mira::test;

// The real portal on a headless sway. Its wlroots backend (0.7) starts a cast only when the
// compositor can also offer GPU buffers, so without a GPU it cancels every Start; the test then
// says so and skips.
TEST(WaylandCapture, HeadlessSwayScreenThroughTheRealPortal) {
    WaylandDesktop desktop{WaylandDesktop::Options{1280, 720, 0xFF0000}};
    if (!desktop.skipped.empty()) GTEST_SKIP() << desktop.skipped;
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    Defaults::useFileForTesting(desktop.folder() / "defaults.json");
    Sink sink;
    auto capture = startCapture(sink, CaptureTarget::mainDisplay(), 640, 360, 30);
    ASSERT_TRUE(sink.wait([&] { return sink.started || sink.startError; }, 60)) << desktop.logs();
    auto softwareOnly = [&] { return desktop.logs().find("unable to receive a valid format") != std::string::npos; };
    if (sink.startError && waitUntil(softwareOnly, 5))
        GTEST_SKIP() << "xdg-desktop-portal-wlr cannot share a software-rendered (GPU-less) sway output";
    ASSERT_TRUE(sink.started) << sink.startError->what() << "\n" << desktop.logs();
    auto f = sink.until([](const PixelBuffer& b) { return near(at(b, 40, 40), kRed); });
    ASSERT_TRUE(f) << "no frame\n" << desktop.logs();
    EXPECT_TRUE(near(at(*f, 4, 4), kRed));
    EXPECT_TRUE(near(at(*f, 630, 350), kRed));
    // The output goes away under the share.
    ASSERT_TRUE(desktop.swaymsg("output " + desktop.outputName() + " disable"));
    ASSERT_TRUE(sink.wait([&] { return sink.runError.has_value(); }, 30)) << desktop.logs();
    EXPECT_EQ(sink.runError->code, 2);
}

TEST(WaylandCapture, SharedScreenArrivesScaledWithItsColours) {
    SharedScreen shared;
    if (!shared.skipped().empty()) GTEST_SKIP() << shared.skipped();
    ASSERT_TRUE(shared.start(1280, 720, 0xFF0000, 0x0000FF));
    Defaults::useFileForTesting(shared.desktop.folder() / "defaults.json");
    Sink sink;
    auto capture = startCapture(sink, CaptureTarget::mainDisplay(), 640, 360, 30);
    ASSERT_TRUE(sink.wait([&] { return sink.started || sink.startError; }, 30));
    ASSERT_TRUE(sink.started) << sink.startError->what() << "\n" << shared.desktop.logs();
    auto f = sink.until([](const PixelBuffer& b) { return near(at(b, 150, 180), kRed); });
    ASSERT_TRUE(f) << "no frame\n" << shared.desktop.logs();
    EXPECT_EQ(f->width(), 640);
    EXPECT_EQ(f->height(), 360);
    EXPECT_TRUE(near(at(*f, 150, 180), kRed));
    EXPECT_TRUE(near(at(*f, 490, 180), kBlue));
    // A picture taller than the frame is pillarboxed, as on X11.
    capture->stop();
}

// The portal's restore token is kept in the settings and handed back at the next cast, so the
// person chooses once.
TEST(WaylandCapture, RestoreTokenIsKeptForTheNextCast) {
    SharedScreen shared;
    if (!shared.skipped().empty()) GTEST_SKIP() << shared.skipped();
    FakeScreenCastPortal::Options o;
    o.restoreToken = "5b0e0f59-token";
    ASSERT_TRUE(shared.start(320, 180, 0x00FF00, 0x00FF00, o));
    TempDir settings;
    Defaults::useFileForTesting(settings.path() / "defaults.json");
    for (int cast = 0; cast < 2; ++cast) {
        Sink sink;
        auto capture = startCapture(sink, CaptureTarget::mainDisplay(), 320, 180, 30);
        ASSERT_TRUE(sink.wait([&] { return sink.started || sink.startError; }, 30));
        ASSERT_TRUE(sink.started);
        EXPECT_EQ(capture->restoreToken, o.restoreToken);
        capture->stop();
    }
    EXPECT_EQ(Defaults::standard().string("screenCastRestoreToken"), o.restoreToken);
    EXPECT_EQ(shared.portal->restoreTokensReceived(), (std::vector<std::string>{"", o.restoreToken}));
}

// Extend: where the portal offers virtual monitors the second screen is asked of it, else the
// person is told this desktop cannot add one.
TEST(WaylandCapture, SecondScreenIsAskedOfThePortalWhereItOffersOne) {
    for (uint32_t offered : {1u | 2u, 1u | 4u}) {
        bool virtualOffered = offered & 4;
        SCOPED_TRACE(virtualOffered ? "virtual monitors offered" : "no virtual monitors");
        SharedScreen shared;
        if (!shared.skipped().empty()) GTEST_SKIP() << shared.skipped();
        FakeScreenCastPortal::Options o;
        o.sourceTypes = offered;
        ASSERT_TRUE(shared.start(320, 180, 0x00FF00, 0x00FF00, o));
        Defaults::useFileForTesting(shared.desktop.folder() / "defaults.json");
        auto screen = VirtualDisplay::make(1920, 1080, 60, "Miravellon TV");
        if (!virtualOffered) {
            EXPECT_FALSE(screen);
            EXPECT_EQ(VirtualDisplay::unavailableText(), VirtualDisplay::kDesktopCannotAdd);
            continue;
        }
        ASSERT_TRUE(screen);
        Sink sink;
        auto capture = startCapture(sink, CaptureTarget::display(screen->displayID()), 320, 180, 30);
        ASSERT_TRUE(sink.wait([&] { return sink.startError || (sink.started && !sink.times.empty()); }, 30));
        ASSERT_TRUE(sink.started);
        EXPECT_EQ(shared.portal->sourceTypesAsked(), std::vector<uint32_t>{4});
        capture->stop();
    }
}

// The desktop's side ends the share: the stream stops, or the session is closed ("stop
// sharing"). The capture ends with its gone-display or gone-window error.
TEST(WaylandCapture, DesktopEndingTheShareEndsTheCapture) {
    struct Case {
        const char* name;
        bool closeSession;
        CaptureTarget target;
        int code;
        const char* text;
    } cases[] = {
        {"stream stopped", false, CaptureTarget::mainDisplay(), 2, ScreenCapture::kDisplayGone},
        {"session closed", true, CaptureTarget::window(9), 3, ScreenCapture::kWindowGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedScreen shared;
        if (!shared.skipped().empty()) GTEST_SKIP() << shared.skipped();
        ASSERT_TRUE(shared.start(320, 180, 0x00FF00, 0x00FF00));
        Defaults::useFileForTesting(shared.desktop.folder() / "defaults.json");
        Sink sink;
        auto capture = startCapture(sink, c.target, 320, 180, 30);
        ASSERT_TRUE(sink.wait([&] { return sink.startError || (sink.started && !sink.times.empty()); }, 30))
            << shared.desktop.logs();
        ASSERT_TRUE(sink.started);
        if (c.closeSession)
            ASSERT_TRUE(shared.portal->closeSession());
        else
            shared.source->stop();
        ASSERT_TRUE(sink.wait([&] { return sink.runError.has_value(); }, 20)) << shared.desktop.logs();
        EXPECT_EQ(sink.runError->domain, ScreenCapture::kDomain);
        EXPECT_EQ(sink.runError->code, c.code);
        EXPECT_STREQ(sink.runError->what(), c.text);
    }
}

namespace {

// A window's picture of two halves as a 320 x 180 frame shows it.
struct Shown {
    YUV left, right;
    int x, y, w, h;  // where the picture lies in the frame; black around it

    bool in(const PixelBuffer& b) const {
        if (b.width() != 320 || b.height() != 180) return false;
        int midY = y + h / 2;
        if (!near(at(b, x + w / 4, midY), left) || !near(at(b, x + w * 3 / 4, midY), right)) return false;
        if (y > 0 && (!near(at(b, 160, y / 2), kBlack) || !near(at(b, 160, 179 - y / 2), kBlack))) return false;
        if (x > 0 && (!near(at(b, x / 2, 90), kBlack) || !near(at(b, 319 - x / 2, 90), kBlack))) return false;
        return true;
    }
};

// Waits for a frame that shows `want`, then for three more: the frames keep coming, and none of
// the old picture slips in between.
::testing::AssertionResult follows(Sink& sink, const Shown& want) {
    if (!sink.wait([&] { return !sink.frames.empty() && want.in(*sink.frames.back()); }, 20))
        return ::testing::AssertionFailure() << "no frame shows the window's new picture";
    size_t seen = sink.count();
    if (!sink.wait([&] { return sink.times.size() >= seen + 3; }, 20))
        return ::testing::AssertionFailure() << "the frames stopped";
    std::lock_guard g(sink.m);
    for (auto it = sink.frames.end() - 3; it != sink.frames.end(); ++it)
        if (!want.in(**it)) return ::testing::AssertionFailure() << "an old picture came after the new one";
    return ::testing::AssertionSuccess();
}

// A window cast of a shared 640 x 360 window (red | blue) into 320 x 180 frames, delivering.
class WaylandWindowCast : public ::testing::Test {
protected:
    void SetUp() override {
        if (!shared.skipped().empty()) GTEST_SKIP() << shared.skipped();
        ASSERT_TRUE(shared.start(640, 360, 0xFF0000, 0x0000FF));
        Defaults::useFileForTesting(shared.desktop.folder() / "defaults.json");
        capture = startCapture(sink, CaptureTarget::window(9), 320, 180, 30);
        ASSERT_TRUE(sink.wait([&] { return sink.startError || (sink.started && !sink.times.empty()); }, 30))
            << shared.desktop.logs();
        ASSERT_TRUE(sink.started) << sink.startError->what();
    }

    SharedScreen shared;
    Sink sink;
    std::shared_ptr<ScreenCapture> capture;
};

}  // namespace

// A window cast follows its window: each resize renegotiates the stream mid-cast, and from then
// on every frame shows the window's new picture fitted into the cast's own size, with black
// where the new shape leaves room. Closing the window ends the capture with the closed-window
// error.
TEST_F(WaylandWindowCast, FollowsItsWindowUntilItCloses) {
    EXPECT_EQ(shared.portal->sourceTypesAsked(), std::vector<uint32_t>{2});

    struct Step {
        const char* name;
        int width, height;
        uint32_t left, right;
        Shown shown;
    } steps[] = {
        {"bigger", 1600, 900, 0x00FF00, 0x0000FF, {kGreen, kBlue, 0, 0, 320, 180}},
        {"wider", 1280, 360, 0xFF0000, 0x00FF00, {kRed, kGreen, 0, 44, 320, 90}},
        {"smaller and taller", 180, 320, 0x0000FF, 0xFF0000, {kBlue, kRed, 110, 0, 100, 180}},
        {"odd sizes", 333, 211, 0x00FF00, 0xFF0000, {kGreen, kRed, 18, 0, 284, 180}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        shared.source->resize(s.width, s.height, s.left, s.right);
        ASSERT_TRUE(follows(sink, s.shown)) << "the stream agreed on " << shared.source->negotiatedSize().first
                                            << "x" << shared.source->negotiatedSize().second << "\n"
                                            << shared.desktop.logs();
    }

    shared.source->stop();
    ASSERT_TRUE(sink.wait([&] { return sink.runError.has_value(); }, 20)) << shared.desktop.logs();
    EXPECT_EQ(sink.runError->domain, ScreenCapture::kDomain);
    EXPECT_EQ(sink.runError->code, ScreenCapture::windowGone);
    EXPECT_STREQ(sink.runError->what(), ScreenCapture::kWindowGone);
}

// A compositor may keep its buffers and mark the part a smaller window fills: only that part is
// cast, until the mark goes. A mark reaching outside the buffer is not trusted.
TEST_F(WaylandWindowCast, ShowsOnlyThePartItsBuffersMark) {
    struct Step {
        const char* name;
        int x, y, w, h;
        Shown shown;
    } steps[] = {
        {"the left half", 0, 0, 320, 360, {kRed, kRed, 80, 0, 160, 180}},
        {"a mark outside the buffer", 600, 0, 320, 360, {kRed, kBlue, 0, 0, 320, 180}},
        {"a part of the right half", 400, 90, 160, 90, {kBlue, kBlue, 0, 0, 320, 180}},
        {"no mark", 0, 0, 0, 0, {kRed, kBlue, 0, 0, 320, 180}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        shared.source->crop(s.x, s.y, s.w, s.h);
        EXPECT_TRUE(follows(sink, s.shown));
    }
}

// Each way the portal can say no takes the permission road, at once.
TEST(WaylandCapture, RefusedOrCancelledPortalGivesThePermissionError) {
    struct Case {
        const char* name;
        FakeScreenCastPortal::Options portal;
        CaptureTarget target;
        int code;
        const char* text;
    } cases[] = {
        {"session refused", {.createSession = 2}, CaptureTarget::mainDisplay(), 1, ScreenCapture::kNoPermission},
        {"sources cancelled", {.selectSources = 2}, CaptureTarget::mainDisplay(), 1, ScreenCapture::kNoPermission},
        {"chooser refused", {.start = 1}, CaptureTarget::mainDisplay(), 1, ScreenCapture::kNoPermission},
        {"chooser closed", {.start = 2}, CaptureTarget::window(7), 1, ScreenCapture::kNoPermission},
        {"no window sources", {.sourceTypes = 1}, CaptureTarget::window(7), 3, ScreenCapture::kNoWindowSharing},
    };
    TempDir dir;
    PrivateBus bus(dir.path(), "session");
    ScopedEnvironment env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_SESSION_TYPE", "wayland"}};
    Defaults::useFileForTesting(dir.path() / "defaults.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreenCastPortal portal(bus.address(), c.portal);
        Sink sink;
        auto capture = startCapture(sink, c.target, 640, 360, 30);
        ASSERT_TRUE(sink.wait([&] { return sink.started || sink.startError; }, 30));
        ASSERT_TRUE(sink.startError);
        EXPECT_EQ(sink.startError->code, c.code);
        EXPECT_STREQ(sink.startError->what(), c.text);
    }
}

// A chooser left open does not hold the capture: stopping it ends the wait and closes the request.
TEST(WaylandCapture, StopWhileTheChooserIsOpenEndsTheWait) {
    TempDir dir;
    PrivateBus bus(dir.path(), "session");
    ScopedEnvironment env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_SESSION_TYPE", "wayland"}};
    Defaults::useFileForTesting(dir.path() / "defaults.json");
    FakeScreenCastPortal portal(bus.address(), {.answerStart = false});
    Sink sink;
    auto capture = startCapture(sink, CaptureTarget::mainDisplay(), 640, 360, 30);
    auto called = [&](const std::string& m) {
        auto calls = portal.calls();
        return std::find(calls.begin(), calls.end(), m) != calls.end();
    };
    ASSERT_TRUE(waitUntil([&] { return called("Start"); }, 30));
    capture->stop();
    EXPECT_TRUE(waitUntil([&] { return called("Close"); }, 10));
    // No completion after a stop, and the capture goes away without waiting for the portal.
    auto before = std::chrono::steady_clock::now();
    capture.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(sink.started);
    EXPECT_FALSE(sink.startError);
}
