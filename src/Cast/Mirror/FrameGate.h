#pragma once
// The mirroring session's frame gate: lets only frames newer than the last one through,
// remembers the last frame for the still-screen refresh, and hands frames on in time order.
#include <mutex>
#include <optional>
#include <utility>

namespace mira {

template <class Buffer>
class FrameGate {
public:
    // A frame from the source at host time t. `pass(buffer, time)` runs when the frame goes on;
    // passes never overlap and their times only increase.
    template <class Pass>
    void submit(const Buffer& buffer, double t, Pass&& pass) {
        double at = t;
        {
            std::lock_guard lock(frameLock_);
            if (t <= lastPTS_ + 0.001) {
                // Not newer than what went out last. A picture newer than the remembered one can
                // only land here when a refresh re-stamped the old picture a moment ago: keep it
                // and send it just after that refresh instead of losing it.
                if (!lastBuffer_ || t <= contentTime_ + 0.001) return;
                at = lastPTS_ + 0.002;
            }
            lastBuffer_ = buffer;
            lastPTS_ = at;
            contentTime_ = t;
        }
        forward(buffer, at, pass);
    }

    // The still-screen refresh at host time now: sends the remembered frame again, stamped now,
    // when nothing went out for more than `stillAge` seconds. The check and the new stamp happen
    // under one lock, so a newer frame that passed meanwhile is never overtaken by an older one.
    template <class Pass>
    void refresh(double now, Pass&& pass, double stillAge = 0.24) {
        Buffer buffer;
        {
            std::lock_guard lock(frameLock_);
            if (!lastBuffer_ || !(now - lastPTS_ > stillAge)) return;
            buffer = *lastBuffer_;
            lastPTS_ = now;
        }
        forward(buffer, now, pass);
    }

    // Forgets the remembered frame (the session ends).
    void clear() {
        std::lock_guard lock(frameLock_);
        lastBuffer_.reset();
    }

    double lastPTS() const {
        std::lock_guard lock(frameLock_);
        return lastPTS_;
    }

private:
    template <class Pass>
    void forward(const Buffer& buffer, double at, Pass& pass) {
        std::lock_guard order(orderLock_);
        if (at <= lastPassed_) return;  // a newer frame overtook this one on its way
        lastPassed_ = at;
        pass(buffer, at);
    }

    mutable std::mutex frameLock_;  // guards the remembered frame and its times only
    std::optional<Buffer> lastBuffer_;
    double lastPTS_ = 0;      // time of the last frame let through
    double contentTime_ = 0;  // capture time of the remembered picture
    std::mutex orderLock_;    // keeps frames in time order on their way to the encoder
    double lastPassed_ = 0;
};

}  // namespace mira
