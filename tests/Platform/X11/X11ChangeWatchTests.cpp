// Being told of changes on a private X server: damage inside the watched rectangle or window
// (and not outside it), the pointer moving, and a watch that ends its thread when dropped.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Kit/Wait.h"
#include "Kit/Xvfb.h"
#include "Platform/X11/X11ChangeWatch.h"
#include "Platform/X11/X11Display.h"

using namespace mira;

namespace {
// What the watch told, in order, from its thread.
struct Told {
    std::mutex m;
    std::vector<std::pair<bool, bool>> calls;  // picture, pointer
    X11ChangeWatch::Handler handler() {
        return [this](bool picture, bool pointer) {
            std::lock_guard g(m);
            calls.emplace_back(picture, pointer);
        };
    }
    bool any(bool picture) {
        std::lock_guard g(m);
        for (auto& [pic, ptr] : calls)
            if (picture ? pic : ptr) return true;
        return false;
    }
};
}  // namespace

TEST(X11ChangeWatch, ToldOfDamageInsideItsRectangleAndOfThePointerOnly) {
    test::Xvfb x(800, 600);
    ASSERT_TRUE(x.ok());
    auto display = X11Display::open();
    ASSERT_TRUE(display);
    // Xvfb draws the cursor into the screen: keep it far from the watched rectangles.
    ASSERT_TRUE(x.movePointer(700, 500));
    const size_t threadsBefore = test::threadCount();
    Told told;
    auto watch = X11ChangeWatch::start(*display, 0, {0, 0, 400, 600}, told.handler());
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->watchesPointer()) << "Xvfb offers XInput 2";

    // Drawing on the other half, then moving the pointer: the pointer is told, the drawing not
    // (the server reports them in this order, so the drawing would have come first).
    x.fillRoot(500, 100, 100, 100, 0x00ff00);
    ASSERT_TRUE(x.movePointer(750, 550));
    ASSERT_TRUE(test::waitUntil([&] { return told.any(false); }, 10)) << "pointer motion was not told";
    EXPECT_FALSE(told.any(true)) << "damage outside the rectangle was told";

    x.fillRoot(350, 100, 100, 100, 0xff0000);  // overlaps the watched half
    EXPECT_TRUE(test::waitUntil([&] { return told.any(true); }, 10)) << "damage inside was not told";

    // Moved to the other half, the watch follows it.
    {
        std::lock_guard g(told.m);
        told.calls.clear();
    }
    watch->setRegion({400, 0, 200, 200});
    x.fillRoot(0, 0, 100, 100, 0x0000ff);
    ASSERT_TRUE(x.movePointer(760, 560));
    ASSERT_TRUE(test::waitUntil([&] { return told.any(false); }, 10));
    EXPECT_FALSE(told.any(true)) << "damage in the old rectangle was told";
    x.fillRoot(550, 150, 100, 100, 0xffffff);
    EXPECT_TRUE(test::waitUntil([&] { return told.any(true); }, 10));

    watch.reset();
    EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() <= threadsBefore; }, 10)) << "the thread outlived the watch";
}

TEST(X11ChangeWatch, AWindowIsWatchedWhereverItIsAndAMissingOneCannotBe) {
    test::Xvfb x(640, 480);
    ASSERT_TRUE(x.ok());
    auto display = X11Display::open();
    ASSERT_TRUE(display);
    uint32_t window = x.createWindow(300, 200, 200, 150, 0x808080);
    ASSERT_TRUE(x.movePointer(50, 50));  // away from the window: Xvfb draws the cursor into the screen
    Told told;
    auto watch = X11ChangeWatch::start(*display, window, {}, told.handler());
    ASSERT_TRUE(watch);
    x.fillRoot(0, 0, 100, 100, 0x00ff00);  // beside the window
    ASSERT_TRUE(x.movePointer(60, 60));
    ASSERT_TRUE(test::waitUntil([&] { return told.any(false); }, 10));
    EXPECT_FALSE(told.any(true)) << "damage beside the window was told";
    x.fillWindow(window, 10, 10, 20, 20, 0xff0000);
    EXPECT_TRUE(test::waitUntil([&] { return told.any(true); }, 10));

    x.destroyWindow(window);
    EXPECT_FALSE(X11ChangeWatch::start(*display, window, {}, told.handler())) << "a window that is gone";
}
