// Display and window capture on a private X server: content, size, letterboxing, frame rate,
// idle screens, windows that move, close or hide, displays that come late or vanish.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Kit/Environment.h"
#include "Kit/FakeRunner.h"
#include "Kit/Xvfb.h"
#include "Media/CaptureSink.h"
#include "Media/ScreenCapture.h"
#include "Platform/X11/X11Display.h"

using namespace mira;

using namespace mira::test;

TEST(ScreenCapture, DisplayIsScaledAndLetterboxedWithItsColours) {
    test::Xvfb x(800, 600);
    ASSERT_TRUE(x.ok());
    x.fillRoot(0, 0, 400, 600, 0xff0000);
    x.fillRoot(400, 0, 400, 600, 0x0000ff);
    Sink sink;
    auto capture = startCapture(sink, CaptureTarget::mainDisplay(), 640, 360, 10);
    ASSERT_TRUE(sink.wait([&] { return sink.started && !sink.times.empty(); })) << "no frame";
    auto f = sink.last();
    ASSERT_EQ(f->width(), 640);
    ASSERT_EQ(f->height(), 360);
    // 4:3 into 16:9: the picture spans x 80…559; the cursor sits near the centre, so look elsewhere.
    EXPECT_TRUE(near(at(*f, 150, 60), kRed));
    EXPECT_TRUE(near(at(*f, 500, 300), kBlue));
    EXPECT_TRUE(near(at(*f, 20, 180), kBlack));
    EXPECT_TRUE(near(at(*f, 620, 180), kBlack));
    capture->stop();
}

// Y of a grey in BT.709 video range.
YUV grey(int level) { return {16 + (219 * level + 127) / 255, 128, 128}; }

TEST(ScreenCapture, ChangesAreGrabbedAsTheServerReportsThemAndNeverFasterThanTheRate) {
    test::Xvfb x(640, 480);
    ASSERT_TRUE(x.ok());
    Sink sink;
    constexpr double kStart = 1e9;  // far from any host clock's reading
    sink.runner = FakeRunner::make(kStart);
    auto& runner = *sink.runner;
    auto capture = startCapture(sink, CaptureTarget::mainDisplay(), 320, 240, 20);
    ASSERT_TRUE(sink.wait([&] { return !sink.times.empty(); }));
    // A still screen: no frames after the first.
    runner.advance(0.6);
    size_t still = sink.count();
    EXPECT_LE(still, 2u);

    // A change a while after the last grab is grabbed with time standing still: the server's
    // report brings it, not a timer.
    for (int level : {40, 90, 140, 190}) {
        runner.advance(0.2);
        const size_t before = sink.count();
        const double before0 = runner.now();
        x.fillRoot(10, 10, 50, 50, uint32_t(level) * 0x010101);
        ASSERT_TRUE(runner.runUntil([&] { return sink.count() > before; }, 10)) << "grey " << level << " was not grabbed";
        EXPECT_EQ(runner.now(), before0);
        EXPECT_TRUE(near(at(*sink.last(), 15, 15), grey(level), 3)) << "grey " << level;
    }

    // A screen that changes faster than the rate (100 times a second): about 20 frames a
    // second at most, and the last change is not lost.
    // Each change is waited for until it is grabbed or a grab waits for its turn.
    const size_t timers = runner.scheduled();
    const size_t beforeFast = sink.count();
    const double t0 = runner.now();
    int level = 0;
    for (int step = 0; step < 200; ++step) {
        level = 20 + step % 200;
        const size_t n = sink.count();
        x.fillRoot(10, 10, 50, 50, uint32_t(level) * 0x010101);
        runner.runUntil([&] { return sink.count() > n || runner.scheduled() > timers; }, 5);
        runner.advance(0.01);
    }
    const size_t fast = sink.count() - beforeFast;
    const double seconds = runner.now() - t0;
    EXPECT_GE(fast, 1u);
    // A little slack below the period lets a source at the cast's rate keep its own rhythm.
    EXPECT_LE(fast / seconds, 20 / 0.9 + 0.1) << fast << " frames";
    {
        std::lock_guard g(sink.m);
        for (size_t i = beforeFast + 1; i < sink.times.size(); ++i)
            EXPECT_GE(sink.times[i] - sink.times[i - 1], 0.9 / 20 - 1e-6) << "frame " << i;
    }
    // Real time for the server's report, virtual time for a grab that waits out the rate.
    auto showsLast = [&] {
        std::lock_guard g(sink.m);
        return !sink.frames.empty() && near(at(*sink.frames.back(), 15, 15), grey(level), 3);
    };
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        shown = runner.runUntil(showsLast, 0.05);
        if (!shown) runner.advance(0.05);
    }
    EXPECT_TRUE(shown) << "the last change";
    capture->stop();

    std::lock_guard g(sink.m);
    for (size_t i = 1; i < sink.times.size(); ++i) EXPECT_GT(sink.times[i], sink.times[i - 1]);
    // Frames are stamped on the capture's clock.
    EXPECT_GE(sink.times.front(), kStart);
    EXPECT_LE(sink.times.back(), runner.now());
}

TEST(ScreenCapture, WindowCaptureFollowsItsWindowUntilItCloses) {
    test::Xvfb x(800, 600);
    ASSERT_TRUE(x.ok());
    uint32_t win = x.createWindow(100, 100, 320, 180, 0x00ff00);
    Sink sink;
    auto capture = startCapture(sink, CaptureTarget::window(win), 320, 180, 20);
    ASSERT_TRUE(sink.wait([&] { return sink.started && !sink.times.empty(); }));
    EXPECT_TRUE(near(at(*sink.last(), 160, 90), kGreen));

    // Covered by another window: the capture still shows the window itself.
    x.createWindow(50, 50, 500, 400, 0xff0000, "Cover");
    // Moved and repainted: the new content follows.
    x.moveWindow(win, 300, 250, 320, 180);
    x.fillWindow(win, 0, 0, 160, 180, 0x0000ff);
    auto f = sink.until([](const PixelBuffer& p) { return bool(near(at(p, 40, 90), kBlue)); });
    ASSERT_TRUE(f);
    EXPECT_TRUE(near(at(*f, 40, 90), kBlue));
    EXPECT_TRUE(near(at(*f, 280, 90), kGreen));

    // Resized to a taller shape: the picture is pillarboxed.
    x.moveWindow(win, 300, 250, 180, 180);
    x.fillWindow(win, 0, 0, 180, 180, 0x00ff00);
    f = sink.until([](const PixelBuffer& p) { return bool(near(at(p, 20, 90), kBlack)); });
    ASSERT_TRUE(f);
    EXPECT_TRUE(near(at(*f, 20, 90), kBlack));
    EXPECT_TRUE(near(at(*f, 160, 90), kGreen));

    x.destroyWindow(win);
    ASSERT_TRUE(sink.wait([&] { return sink.runError.has_value(); }));
    EXPECT_EQ(sink.runError->domain, "ScreenCapture");
    EXPECT_EQ(sink.runError->code, ScreenCapture::windowGone);
    EXPECT_EQ(sink.runError->localizedDescription(), "That window was closed. Choose another window.");
}

TEST(ScreenCapture, StartFailsWithTheTargetsError) {
    test::Xvfb x(320, 240);
    ASSERT_TRUE(x.ok());
    uint32_t win = x.createWindow(0, 0, 100, 100, 0xffffff);
    x.destroyWindow(win);
    struct Case {
        CaptureTarget target;
        int code;
        std::string message;
        double atLeast;
    };
    const Case cases[] = {
        // A closed window fails at once; an unknown display only after about 3 s of retries.
        {CaptureTarget::window(win), ScreenCapture::windowGone, "That window was closed. Choose another window.", 0},
        {CaptureTarget::display(0xdead), ScreenCapture::displayGone, "That display is no longer connected.", 2.9},
    };
    for (auto& c : cases) {
        Sink sink;
        sink.runner = FakeRunner::make();
        const double t0 = sink.runner->now();
        auto capture = startCapture(sink, c.target, 320, 240, 10);
        ASSERT_TRUE(sink.wait([&] { return sink.startError.has_value(); }, 20));
        double took = sink.runner->now() - t0;
        EXPECT_EQ(sink.startError->domain, "ScreenCapture");
        EXPECT_EQ(sink.startError->code, c.code);
        EXPECT_EQ(sink.startError->localizedDescription(), c.message);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.atLeast + 5);
        EXPECT_EQ(sink.count(), 0u);
    }
}

TEST(ScreenCapture, NoDisplayServerMeansNoPermission) {
    test::ScopedEnvironment env;
    env.set("DISPLAY", ":65000");
    Sink sink;
    auto capture = startCapture(sink, CaptureTarget::display(1), 320, 240, 10);
    ASSERT_TRUE(sink.wait([&] { return sink.startError.has_value(); }));
    EXPECT_EQ(sink.startError->code, ScreenCapture::noPermission);
    EXPECT_EQ(sink.startError->localizedDescription(), ScreenCapture::kNoPermission);
    EXPECT_FALSE(X11Display::accessGranted());
}

TEST(ScreenCapture, DisplayThatComesOnlineLateStartsAndOneThatVanishesEnds) {
    test::Xvfb x(1280, 480);
    ASSERT_TRUE(x.ok());
    auto d = X11Display::open();
    ASSERT_TRUE(d->addMonitor("Late", {640, 0, 640, 480}, 100, 100));
    uint32_t id = d->mainDisplayID();
    for (auto& m : d->monitors())
        if (m.name == "Late") id = m.id;
    ASSERT_TRUE(d->deleteMonitor("Late"));
    x.fillRoot(640, 0, 640, 480, 0x0000ff);

    Sink sink;
    sink.runner = FakeRunner::make();
    auto capture = startCapture(sink, CaptureTarget::display(id), 320, 240, 10);
    sink.runner->advance(1.0);
    EXPECT_FALSE(sink.started);
    ASSERT_TRUE(d->addMonitor("Late", {640, 0, 640, 480}, 100, 100));
    ASSERT_TRUE(sink.wait([&] { return sink.started && !sink.times.empty(); }));
    EXPECT_FALSE(sink.startError);
    EXPECT_TRUE(near(at(*sink.last(), 30, 30), kBlue)) << "the monitor's own pixels";

    ASSERT_TRUE(d->deleteMonitor("Late"));
    ASSERT_TRUE(sink.wait([&] { return sink.runError.has_value(); }));
    EXPECT_EQ(sink.runError->code, ScreenCapture::displayGone);
    EXPECT_EQ(sink.runError->localizedDescription(), "That display is no longer connected.");
}

TEST(ScreenCapture, OwnWindowsAndInPrivacyModeNotificationsAreBlanked) {
    test::Xvfb x(800, 600);
    ASSERT_TRUE(x.ok());
    x.fillRoot(0, 0, 800, 600, 0x0000ff);
    uint32_t own = x.createWindow(20, 20, 200, 150, 0x00ff00, "Miravellon", "Miravellon", int(getpid()));
    uint32_t popup = x.createWindow(500, 20, 200, 150, 0x00ff00, "Notice", "Notifier", 4242);
    uint32_t other = x.createWindow(20, 400, 200, 150, 0x00ff00, "Editor", "Editor", 4343);
    x.markNotification(popup);
    x.setClientList({own, popup, other});
    for (bool privacy : {false, true}) {
        Sink sink;
        auto c = std::make_shared<ScreenCapture>();
        c->hideNotifications = privacy;
        sink.attach(*c);
        c->start(800, 600, 10, sink.completion());
        ASSERT_TRUE(sink.wait([&] { return !sink.times.empty(); }));
        auto f = sink.last();
        EXPECT_TRUE(near(at(*f, 100, 100), kBlack)) << "our own window never shows";
        EXPECT_TRUE(near(at(*f, 600, 100), privacy ? kBlack : kGreen)) << "privacy " << privacy;
        EXPECT_TRUE(near(at(*f, 100, 500), kGreen)) << "other windows show";
        EXPECT_TRUE(near(at(*f, 300, 300), kBlue));
        c->stop();
    }
}

TEST(CaptureTarget, AspectOfDisplaysAndWindows) {
    test::Xvfb x(800, 600);
    ASSERT_TRUE(x.ok());
    uint32_t win = x.createWindow(0, 0, 300, 100, 0);
    uint32_t gone = x.createWindow(0, 0, 300, 100, 0);
    x.destroyWindow(gone);
    EXPECT_DOUBLE_EQ(CaptureTarget::mainDisplay().aspect(), 800.0 / 600.0);
    EXPECT_DOUBLE_EQ(CaptureTarget::window(win).aspect(), 3.0);
    EXPECT_DOUBLE_EQ(CaptureTarget::window(gone).aspect(), 16.0 / 9.0);
    EXPECT_DOUBLE_EQ(CaptureTarget::display(0xdead).aspect(), 16.0 / 9.0);
    EXPECT_EQ(CaptureTarget::window(win), CaptureTarget::window(win));
    EXPECT_FALSE(CaptureTarget::window(win) == CaptureTarget::display(win));
}
