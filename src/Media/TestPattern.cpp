/*
 * Paints a synthetic moving picture into pooled NV12-style buffers and hands each one to the frame
 * callback. Starting sets the size, pool and queue before the repeating timer, whose ticks draw
 * the next numbered picture and stamp it with the scheduler's time. The picture depends only on
 * the buffer size and that number.
 */
#include "Media/TestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/HostClock.h"

namespace mira {

namespace {
struct YCbCr {
    uint8_t y, cb, cr;
};

// Gamma-encoded RGB (0…1) to BT.709 video-range Y'CbCr.
YCbCr bt709(double r, double g, double b) {
    // Luma spans 16 to 235 and chroma is centred on 128, so white (1, 1, 1) gives 235, 128, 128.
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double cb = (b - y) / 1.8556, cr = (r - y) / 1.5748;
    auto q = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    return {q(16 + 219 * y), q(128 + 224 * cb), q(128 + 224 * cr)};
}

// Fills a rectangle given with its origin at the bottom left (y upward), clipped to the frame.
void fillRect(PixelBuffer& buf, double x, double y, double w, double h, YCbCr c) {
    int W = buf.width(), H = buf.height();
    int left = std::max(0, int(std::lround(x)));
    int right = std::min(W, int(std::lround(x + w)));
    int top = std::max(0, int(std::lround(H - (y + h))));
    int bottom = std::min(H, int(std::lround(H - y)));
    if (left >= right || top >= bottom) return;
    for (int r = top; r < bottom; ++r) std::memset(buf.plane(0) + size_t(r) * buf.stride(0) + left, c.y, size_t(right - left));
    // Chroma has half the resolution, so odd edges round outward: columns 3 to 4 touch chroma
    // samples 1 and 2, tinting neighbours too.
    for (int r = top / 2; r < (bottom + 1) / 2; ++r) {
        uint8_t* row = buf.plane(1) + size_t(r) * buf.stride(1);
        for (int cx = left / 2; cx < (right + 1) / 2; ++cx) {
            row[2 * cx] = c.cb;
            row[2 * cx + 1] = c.cr;
        }
    }
}
}  // namespace

void drawTestPattern(PixelBuffer& buf, long n) {
    const int w = buf.width(), h = buf.height();
    const YCbCr white = bt709(1, 1, 1);
    YCbCr bg = bt709(0.08, 0.10, 0.16);
    buf.fill(bg.y, bg.cb, bg.cr);
    fillRect(buf, 0, 0, w / 4, h / 8, bt709(1, 0.3, 0.3));
    fillRect(buf, w / 4, 0, w / 4, h / 8, bt709(0.3, 1, 0.4));
    fillRect(buf, w / 2, 0, w / 4, h / 8, bt709(0.3, 0.5, 1));
    fillRect(buf, 3 * w / 4, 0, w / 4, h / 8, bt709(1, 0.85, 0.2));
    // The bar moves 12 pixels a frame, from wholly off the left edge until it has left on the
    // right, then wraps.
    long barX = (n * 12) % (long(w) + 200) - 200;
    fillRect(buf, double(barX), 0.35 * h, 200, 0.3 * h, white);
    // Steps every 60 frames, lowest bit leftmost: frame 300 gives 5, lighting squares 0 and 2.
    long counter = (n / 60) & 0xffff;
    for (int i = 0; i < 16; ++i)
        if (counter & (1L << i)) fillRect(buf, 40 + 50 * i, h - 80, 40, 40, white);
}

TestPattern::~TestPattern() { stop(); }

void TestPattern::start(int width, int height, int fps, Completion completion) {
    w_ = evenSize(width);
    h_ = evenSize(height);
    pool_ = PixelBufferPool::make(w_, h_);
    queue_ = scheduler_->makeQueue("pattern", Priority::userInteractive);
    double interval = 1.0 / (fps > 0 ? fps : 30);  // no division by a rate of 0 or below
    // A weak reference keeps the timer from prolonging this object's life; without a shared owner,
    // ticks draw nothing.
    std::weak_ptr<TestPattern> weak = weak_from_this();
    timer_ = Timer::repeating(
        queue_, interval,
        [weak] {
            if (auto self = weak.lock()) self->draw();
        },
        0);
    if (completion) completion(std::nullopt);
}

void TestPattern::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void TestPattern::draw() {
    if (!pool_) return;
    PixelBufferRef buf = pool_->get();
    // With no buffer the tick is skipped and the number stays, so it counts drawn frames.
    if (!buf) return;
    drawTestPattern(*buf, n_);
    ++n_;
    if (onFrame) onFrame(buf, scheduler_->now());
}

}  // namespace mira
