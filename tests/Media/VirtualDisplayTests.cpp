// The virtual display on a private X server: the monitor appears right of the main display,
// the screen grows for it, its pixels can be captured, and everything is put back after.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Kit/Xvfb.h"
#include "Media/ScreenCapture.h"
#include "Media/VirtualDisplay.h"
#include "Platform/X11/X11Display.h"

using namespace mira;

namespace {
// An X server whose screen can grow from 1920 x 1080 to 3840 x 1080, with one main monitor.
struct Desk {
    test::Xvfb x{3840, 1080};
    std::shared_ptr<X11Display> d;
    Desk() {
        // Xvfb's single output pins the screen at its full size; with it off the size is free.
        x.xrandr({"--output", "screen", "--off"});
        d = X11Display::open();
        d->addMonitor("Main", {0, 0, 1920, 1080}, 508, 286);
        d->setScreenSize({1920, 1080, 508, 286});
    }
    std::string monitors() { return x.xrandr({"--listmonitors"}); }
};
}  // namespace

TEST(VirtualDisplay, PlacementIsRightOfTheMainDisplay) {
    auto mon = [](const char* name, X11Rect r, bool primary = false) {
        X11Monitor m;
        m.name = name;
        m.bounds = r;
        m.primary = primary;
        return m;
    };
    struct Case {
        std::vector<X11Monitor> monitors;
        X11Rect want;
    };
    const Case cases[] = {
        {{mon("A", {0, 0, 2560, 1440})}, {2560, 0, 1920, 1080}},
        {{mon("A", {0, 0, 1280, 800}), mon("B", {1280, 0, 1920, 1080}, true)}, {3200, 0, 1920, 1080}},
        // The main display has a neighbour on its right: go right of everything.
        {{mon("A", {0, 200, 1920, 1080}, true), mon("B", {1920, 0, 1280, 1024})}, {3200, 200, 1920, 1080}},
        {{}, {0, 0, 1920, 1080}},
    };
    for (auto& c : cases) EXPECT_EQ(virtualDisplayPlacement(c.monitors, 1920, 1080), c.want);
}

TEST(VirtualDisplay, ExtendsTheDesktopWhileItLivesAndPutsItBackAfter) {
    Desk desk;
    ASSERT_TRUE(desk.x.ok());
    std::string before = desk.monitors();
    ASSERT_NE(before.find("Main"), std::string::npos);
    uint32_t id;
    {
        auto vd = VirtualDisplay::make(1920, 1080, 60, "Miravellon TV");
        ASSERT_TRUE(vd);
        id = vd->displayID();
        std::string during = desk.monitors();
        EXPECT_NE(during.find("Miravellon TV 1920/1210x1080/680+1920+0"), std::string::npos) << during;
        EXPECT_EQ(desk.d->screenSize().width, 3840);

        // Capturing it gives its own pixels, not the main display's.
        desk.x.fillRoot(0, 0, 1920, 1080, 0xff0000);
        desk.x.fillRoot(1920, 0, 1920, 1080, 0x00ff00);
        auto capture = std::make_shared<ScreenCapture>();
        capture->target = CaptureTarget::display(id);
        EXPECT_DOUBLE_EQ(capture->target.aspect(), 16.0 / 9.0);
        std::mutex m;
        std::condition_variable cv;
        PixelBufferRef frame;
        capture->onFrame = [&](const PixelBufferRef& b, double) {
            std::lock_guard g(m);
            frame = b;
            cv.notify_all();
        };
        capture->start(640, 360, 10, nullptr);
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return frame != nullptr; }));
        EXPECT_NEAR(frame->plane(0)[size_t(40) * frame->stride(0) + 40], 173, 4) << "green";
        capture->stop();
    }
    EXPECT_EQ(desk.monitors(), before);
    EXPECT_EQ(desk.d->screenSize().width, 1920);
    EXPECT_EQ(desk.d->screenSize().height, 1080);
}

TEST(VirtualDisplay, StaleMonitorOfACrashedRunIsRemoved) {
    Desk desk;
    ASSERT_TRUE(desk.x.ok());
    std::string before = desk.monitors();
    // What a crashed run leaves: the monitor and the enlarged screen.
    ASSERT_TRUE(desk.d->setScreenSize({3840, 1080, 1016, 286}));
    ASSERT_TRUE(desk.d->addMonitor("Miravellon TV", {1920, 0, 1920, 1080}, 1210, 680));
    EXPECT_TRUE(VirtualDisplay::removeStale());
    EXPECT_EQ(desk.monitors(), before);
    EXPECT_EQ(desk.d->screenSize().width, 1920);
    EXPECT_FALSE(VirtualDisplay::removeStale()) << "nothing left to remove";
    // A new one can be made afterwards, and making one also clears a stale one first.
    ASSERT_TRUE(desk.d->addMonitor("Miravellon TV", {100, 0, 100, 100}, 10, 10));
    auto vd = VirtualDisplay::make(1920, 1080, 60, "Miravellon TV");
    ASSERT_TRUE(vd);
    std::string during = desk.monitors();
    EXPECT_NE(during.find("+1920+0"), std::string::npos) << during;
    EXPECT_EQ(during.find("+100+0"), std::string::npos) << during;
}

TEST(VirtualDisplay, ScreenThatCannotGrowGivesNoDisplayAndChangesNothing) {
    test::Xvfb x(1920, 1080);
    ASSERT_TRUE(x.ok());
    std::string before = x.xrandr({"--listmonitors"});
    EXPECT_FALSE(VirtualDisplay::make(1920, 1080, 60, "Miravellon TV"));
    EXPECT_EQ(x.xrandr({"--listmonitors"}), before);
}

TEST(X11Display, ListsClientWindowsWithTitleApplicationAndPid) {
    test::Xvfb x(800, 600);
    ASSERT_TRUE(x.ok());
    uint32_t a = x.createWindow(10, 20, 300, 200, 0, "Report.txt", "Editor", 1234);
    uint32_t b = x.createWindow(400, 20, 200, 100, 0, "", "Player", 0);
    auto d = X11Display::open();
    // Without a window manager: the mapped top-level windows.
    auto list = d->windows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, a);
    EXPECT_EQ(list[0].title, "Report.txt");
    EXPECT_EQ(list[0].appName, "Editor");
    EXPECT_EQ(list[0].pid, 1234);
    EXPECT_EQ(list[0].frame, (X11Rect{10, 20, 300, 200}));
    EXPECT_EQ(list[1].title, "");
    EXPECT_EQ(list[1].appName, "Player");
    // With a window manager's client list: exactly its windows.
    x.setClientList({b});
    list = d->windows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, b);
    EXPECT_EQ(d->mainDisplayID(), d->monitors().front().id);
    EXPECT_TRUE(X11Display::accessGranted());
}
