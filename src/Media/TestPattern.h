#pragma once
// Synthetic frames for testing a cast without a screen: colour bars along the bottom, a white
// bar moving 12 pixels a frame and a binary counter of seconds (at 60 frames per second).
#include <memory>

#include "Media/FrameSource.h"

namespace mira {

class Queue;
class Timer;

class TestPattern : public FrameSource, public std::enable_shared_from_this<TestPattern> {
public:
    TestPattern() = default;
    ~TestPattern() override;

    // Draws on the queue "pattern" every 1/fps s; the completion runs before start returns.
    void start(int width, int height, int fps, Completion completion) override;
    void stop() override;
    // Draws and delivers one frame.
    void draw();

    long frameCount() const { return n_; }

private:
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<PixelBufferPool> pool_;
    long n_ = 0;
    int w_ = 0, h_ = 0;
};

// Draws pattern frame number n into a buffer (no delivery); kept apart so it can be checked alone.
void drawTestPattern(PixelBuffer& buffer, long n);

}  // namespace mira
