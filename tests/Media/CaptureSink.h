#pragma once
// What the capture tests share: reading colours out of NV12 frames, and a sink that collects
// what a capture delivers and waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Kit/FakeRunner.h"
#include "Media/ScreenCapture.h"

namespace mira::test {

struct YUV {
    int y, cb, cr;
};
inline YUV at(const PixelBuffer& f, int x, int y) {
    const uint8_t* c = f.plane(1) + size_t(y / 2) * f.stride(1) + (x / 2) * 2;
    return {f.plane(0)[size_t(y) * f.stride(0) + x], c[0], c[1]};
}
// BT.709 video range of a few test colours.
constexpr YUV kRed{63, 102, 240}, kBlue{32, 240, 118}, kGreen{173, 42, 26}, kBlack{16, 128, 128};

inline ::testing::AssertionResult near(YUV got, YUV want, int tolerance = 4) {
    if (std::abs(got.y - want.y) <= tolerance && std::abs(got.cb - want.cb) <= tolerance &&
        std::abs(got.cr - want.cr) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.y << "/" << got.cb << "/" << got.cr << ", want " << want.y
                                         << "/" << want.cb << "/" << want.cr;
}

// Collects what a capture delivers and waits for it. Given a runner, the capture made for it
// runs on the waiting thread in virtual time, which moves on in small steps while it waits.
struct Sink {
    std::shared_ptr<FakeRunner> runner;
    std::mutex m;
    std::condition_variable cv;
    std::vector<PixelBufferRef> frames;
    std::vector<double> times;
    std::optional<Error> startError, runError;
    bool started = false;

    // Work still queued (a stopped capture's release holds it, and it the runner) runs first.
    ~Sink() {
        if (runner) runner->runReady();
    }

    void attach(ScreenCapture& c) {
        c.onFrame = [this](const PixelBufferRef& b, double t) {
            std::lock_guard g(m);
            frames.push_back(b);
            times.push_back(t);
            if (frames.size() > 8) frames.erase(frames.begin());  // keep the pool's buffers flowing
            cv.notify_all();
        };
        c.onError = [this](const Error& e) {
            std::lock_guard g(m);
            runError = e;
            cv.notify_all();
        };
    }
    ScreenCapture::Completion completion() {
        return [this](std::optional<Error> e) {
            std::lock_guard g(m);
            started = !e;
            startError = e;
            cv.notify_all();
        };
    }
    // Up to `seconds` of real time, or of virtual time with a runner.
    template <class Pred>
    bool wait(Pred pred, double seconds = 10) {
        if (runner) {
            const double until = runner->now() + seconds;
            for (;;) {
                runner->runReady();
                {
                    std::lock_guard g(m);
                    if (pred()) return true;
                }
                if (runner->now() >= until) return false;
                runner->advance(0.01);
            }
        }
        std::unique_lock g(m);
        return cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return pred(); });
    }
    size_t count() {
        std::lock_guard g(m);
        return times.size();
    }
    PixelBufferRef last() {
        std::lock_guard g(m);
        return frames.empty() ? nullptr : frames.back();
    }
    // The newest frame delivered after the call.
    PixelBufferRef next(double seconds = 10) {
        size_t n = count();
        if (!wait([&] { return times.size() > n; }, seconds)) return nullptr;
        return last();
    }
    // The newest frame if it already passes `ok` (the capture may have delivered the change before
    // the test got here), else the first new one that does within 20 frames, else the last one seen.
    template <class Ok>
    PixelBufferRef until(Ok ok) {
        PixelBufferRef f = last();
        if (f && ok(*f)) return f;
        for (int i = 0; i < 20; ++i) {
            f = next();
            if (!f || ok(*f)) break;
        }
        return f;
    }
};

inline std::shared_ptr<ScreenCapture> startCapture(Sink& sink, CaptureTarget target, int w, int h, int fps) {
    auto c = sink.runner ? std::make_shared<ScreenCapture>(sink.runner) : std::make_shared<ScreenCapture>();
    c->target = target;
    sink.attach(*c);
    c->start(w, h, fps, sink.completion());
    return c;
}

}  // namespace mira::test
