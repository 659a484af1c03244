// The test pattern: where its shapes are, their colours, clipping, and the timer that drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Media/TestPattern.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;

namespace {
constexpr uint8_t kWhiteY = 235;
constexpr uint8_t kBackY = 38;  // (0.08, 0.10, 0.16) in BT.709 video range

// Rows are stepped by the stride, which may be larger than the width; using the width could read
// the wrong row.
uint8_t lumaAt(const PixelBuffer& b, int x, int y) { return b.plane(0)[size_t(y) * b.stride(0) + x]; }

// Each call makes its own pool, so two frames never share a buffer. The returned reference
// outlives the local pool handle.
PixelBufferRef frame(int w, int h, long n) {
    auto pool = PixelBufferPool::make(w, h);
    auto b = pool->get();
    drawTestPattern(*b, n);
    return b;
}
}  // namespace

TEST(TestPattern, ShapesSitWhereTheFrameNumberPutsThem) {
    // 1280 x 720: the bar spans rows 252…467 (y = 0.35h…0.65h from the bottom).
    struct Case {
        long n;
        int x, y;
        // 0 is a marker, not an expected value: it means any luma except the background's.
        uint8_t luma;
        const char* what;
    };
    // The bar is 200 wide and its left edge is (12n mod (1280 + 200)) - 200, so frame 0 puts it at
    // -200…-1, out of sight. The counter shows n / 60 in binary, lowest bit leftmost: frame 120
    // gives 2, so only the second square is lit.
    const Case cases[] = {
        {0, 0, 360, kBackY, "first frame: the bar is still left of the frame"},
        {0, 50, 50, kBackY, "first frame: no counter square"},
        {17, 4, 360, kWhiteY, "bar's left edge at 17 * 12 - 200 = 4"},
        {17, 3, 360, kBackY, "left of the bar"},
        {17, 203, 360, kWhiteY, "bar's right edge"},
        {17, 204, 360, kBackY, "right of the bar"},
        {17, 100, 251, kBackY, "above the bar"},
        {17, 100, 252, kWhiteY, "bar's top row"},
        {17, 100, 467, kWhiteY, "bar's bottom row"},
        {17, 100, 468, kBackY, "below the bar"},
        {124, 7, 360, kWhiteY, "wrapped: 1488 mod 1480 - 200 = -192, so columns 0…7"},
        {124, 8, 360, kBackY, "wrapped bar ends at column 8"},
        {60, 50, 50, kWhiteY, "one second: lowest counter square at x 40…79, rows 40…79"},
        {60, 100, 50, kBackY, "second square stays dark at 1"},
        {120, 50, 50, kBackY, "two seconds: lowest square off"},
        {120, 100, 50, kWhiteY, "two seconds: second square on"},
        {0, 10, 719, 0, "bottom-left bar is not background"},
    };
    for (auto& c : cases) {
        auto b = frame(1280, 720, c.n);
        if (c.luma == 0)
            EXPECT_NE(lumaAt(*b, c.x, c.y), kBackY) << c.what;
        else
            EXPECT_EQ(lumaAt(*b, c.x, c.y), c.luma) << c.what;
    }
}

TEST(TestPattern, ColourBarsCarryTheirColours) {
    auto b = frame(1280, 720, 0);
    // Plane 1 holds one Cb, Cr byte pair for each 2 x 2 block of pixels. Pixel (700, 700) is
    // therefore read from row 350, bytes 700 and 701.
    auto chroma = [&](int x, int y) {
        const uint8_t* p = b->plane(1) + size_t(y / 2) * b->stride(1) + (x / 2) * 2;
        return std::pair<int, int>{p[0], p[1]};
    };
    // Red-ish bar: Cr well above neutral; blue-ish bar: Cb well above neutral.
    EXPECT_GT(chroma(100, 700).second, 170);
    EXPECT_GT(chroma(700, 700).first, 170);
    // The centre is plain background only because the bar is still off screen at frame 0.
    auto [cb, cr] = chroma(640, 360);  // background: slightly blue
    EXPECT_NEAR(cb, 137, 2);
    EXPECT_NEAR(cr, 125, 2);
}

TEST(TestPattern, ShapesAreClippedToSmallFrames) {
    // Frames smaller than the counter row and the bar: nothing is drawn outside the buffer
    // (the sanitizer build catches any stray write), and every counter bit is set here.
    for (auto [w, h] : {std::pair{2, 2}, {6, 4}, {64, 48}, {100, 90}, {1000, 120}}) {
        // The counter value is 60 * 65535 / 60 = 65535, sixteen one bits.
        auto b = frame(w, h, 60L * 0xffff);
        EXPECT_EQ(b->width(), w);
        auto c = frame(w, h, 3);
        EXPECT_EQ(c->height(), h);
    }
}

TEST(TestPattern, TimerDeliversNumberedFramesOnItsQueue) {
    VirtualClock clock;
    auto pattern = std::make_shared<TestPattern>();
    std::mutex m;
    std::vector<double> times;
    std::vector<std::string> queues;
    // Frames arrive on the pattern's queue while the test body runs elsewhere, so both sides take
    // the lock. The width of 321 asked for below arrives as 320.
    pattern->onFrame = [&](const PixelBufferRef& b, double t) {
        std::lock_guard g(m);
        times.push_back(t);
        queues.push_back(Queue::current() ? Queue::current()->label() : "");
        EXPECT_EQ(b->width(), 320);
    };
    bool started = false;
    pattern->start(321, 240, 10, [&](std::optional<Error> e) { started = !e; });
    EXPECT_TRUE(started) << "the completion runs before start returns";
    // Stopping halfway between the ticks at 1.0 and 1.1 keeps rounding from changing the count.
    clock.advance(1.05);
    clock.settle();
    pattern->stop();
    // Ten more ticks would fall due in this second if the timer still ran, and the count below
    // would show them.
    clock.advance(1.0);
    clock.settle();
    std::lock_guard g(m);
    ASSERT_EQ(times.size(), 11u) << "at 0, 0.1, …, 1.0 s";
    EXPECT_EQ(pattern->frameCount(), 11);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 0.1, 1e-6);
    EXPECT_EQ(queues.front(), "pattern");
}

TEST(TestPattern, ZeroFrameRateStillRuns) {
    VirtualClock clock;
    auto pattern = std::make_shared<TestPattern>();
    std::atomic<int> frames{0};
    pattern->onFrame = [&](const PixelBufferRef&, double) { ++frames; };
    pattern->start(64, 64, 0, nullptr);
    clock.advance(1.0);
    clock.settle();
    pattern->stop();
    // More than one frame is needed, since a single one could come from the start alone; the
    // actual rate is left open.
    EXPECT_GT(frames.load(), 1);
}
