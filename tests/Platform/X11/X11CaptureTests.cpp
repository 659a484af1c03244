// Grabbing pixels from a private X server, with MIT-SHM and with plain GetImage; its window list.
#include <gtest/gtest.h>

#include <map>

#include "Kit/Xvfb.h"
#include "Platform/X11/X11Capture.h"
#include "Platform/X11/X11Display.h"

using namespace mira;

// Both passes run the same checks, first asking for shared memory and then for plain grabs, so any
// difference in offsets or pixel layout between the two paths shows up under the "shm" label.
TEST(X11Grabber, SharedMemoryAndPlainGrabsSeeTheSamePixels) {
    test::Xvfb x(320, 240);
    ASSERT_TRUE(x.ok());
    x.fillRoot(0, 0, 320, 240, 0x000000);
    x.fillRoot(100, 50, 20, 10, 0x336699);
    auto display = X11Display::open();
    for (bool shm : {true, false}) {
        // The region starts at root (90, 40), so the 20x10 rectangle filled at root (100, 50)
        // lands on image columns 10 to 29 and rows 10 to 19.
        auto g = X11Grabber::forRegion(display, {90, 40, 64, 32}, shm);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->usingShm(), false) << "nothing attached before the first grab";
        EXPECT_TRUE(g->changed()) << "the first look always counts as a change";
        X11Image img;
        ASSERT_EQ(g->grab(img), X11Grabber::Result::ok);
        EXPECT_EQ(g->usingShm(), shm);
        ASSERT_EQ(img.width, 64);
        ASSERT_EQ(img.height, 32);
        // Pixels take four bytes in the order blue, green, red, with the fourth left out of the
        // comparison. Rows are stepped by stride, not by width * 4.
        auto px = [&](int px, int py) {
            const uint8_t* p = img.data + size_t(py) * img.stride + size_t(px) * 4;
            return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        };
        EXPECT_EQ(px(10, 10), 0x336699u) << "shm " << shm;  // root (100, 50)
        // The last filled pixel, followed by the first one past the right edge and the last one
        // before the left edge: an offset wrong by one column fails here.
        EXPECT_EQ(px(29, 19), 0x336699u);
        EXPECT_EQ(px(30, 10), 0u);
        EXPECT_EQ(px(9, 10), 0u);
        // Blanking works in root coordinates.
        g->blank({{95, 45, 10, 10}}, img);
        // The blanked square covers root x 95 to 104 and y 45 to 54, which is image columns and
        // rows 5 to 14. Pixel (10, 10) is inside it and turns black, while (15, 15) is just
        // outside and keeps its colour.
        EXPECT_EQ(px(10, 10), 0u);
        EXPECT_EQ(px(15, 15), 0x336699u);
    }
}

TEST(X11Grabber, VanishedWindowIsGone) {
    test::Xvfb x(320, 240);
    ASSERT_TRUE(x.ok());
    uint32_t w = x.createWindow(10, 10, 50, 40, 0xff00ff);
    auto g = X11Grabber::forWindow(X11Display::open(), w);
    ASSERT_TRUE(g);
    X11Image img;
    ASSERT_EQ(g->grab(img), X11Grabber::Result::ok);
    EXPECT_EQ(img.width, 50);
    EXPECT_EQ(img.data[0], 0xff);
    x.destroyWindow(w);
    // The same grabber is used after the window is destroyed: it has to report the loss as a
    // result of its own, not hand back the earlier picture as ok.
    EXPECT_EQ(g->grab(img), X11Grabber::Result::gone);
}

TEST(X11Display, WindowsSayWhetherTheyAreDesktopDocksOrPopUps) {
    test::Xvfb x(320, 240);
    ASSERT_TRUE(x.ok());
    uint32_t normal = x.createWindow(0, 0, 200, 150, 0x112233, "Notes", "Editor", 11);
    uint32_t desktop = x.createWindow(0, 0, 320, 240, 0x000000, "Desktop", "Files", 12);
    uint32_t dock = x.createWindow(0, 200, 320, 40, 0x444444, "Panel", "Panel", 13);
    uint32_t popup = x.createWindow(200, 0, 120, 60, 0xffffff, "New mail", "Mail", 14);
    x.setWindowType(desktop, "_NET_WM_WINDOW_TYPE_DESKTOP");
    x.setWindowType(dock, "_NET_WM_WINDOW_TYPE_DOCK");
    x.markNotification(popup);
    x.setClientList({desktop, normal, dock, popup});
    auto display = X11Display::open();
    ASSERT_TRUE(display);
    std::map<uint32_t, std::pair<bool, bool>> kinds;  // desktop or dock, notification
    // Keyed by window id, so the checks below do not depend on the order in which windows() lists
    // them.
    for (const auto& w : display->windows()) kinds[w.id] = {w.desktopOrDock, w.notification};
    EXPECT_EQ(kinds[normal], std::make_pair(false, false));
    EXPECT_EQ(kinds[desktop], std::make_pair(true, false));
    EXPECT_EQ(kinds[dock], std::make_pair(true, false));
    EXPECT_EQ(kinds[popup], std::make_pair(false, true));
}
