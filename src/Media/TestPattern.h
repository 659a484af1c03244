#pragma once
// Synthetic frames for testing a cast without a screen: colour bars along the bottom, a white
// bar moving 12 pixels a frame and a binary counter of seconds (at 60 frames per second).
#include <memory>

#include "Media/FrameSource.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {

class TestPattern : public FrameSource, public std::enable_shared_from_this<TestPattern> {
public:
    explicit TestPattern(std::shared_ptr<Scheduler> scheduler = Scheduler::system())
        : scheduler_(std::move(scheduler)) {}
    ~TestPattern() override;

    // Draws on the queue "pattern" every 1/fps s; the completion runs before start returns.
    void start(int width, int height, int fps, Completion completion) override;
    void stop() override;
    // Draws and delivers one frame.
    void draw();

    long frameCount() const { return n_; }

private:
    const std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<PixelBufferPool> pool_;
    long n_ = 0;
    int w_ = 0, h_ = 0;
};

// Draws pattern frame number n into a buffer (no delivery); kept apart so it can be checked alone.
void drawTestPattern(PixelBuffer& buffer, long n);

}  // namespace mira
