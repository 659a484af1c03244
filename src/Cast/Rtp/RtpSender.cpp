#include "Cast/Rtp/RtpSender.h"

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "Platform/Runtime/Dispatch.h"

namespace mira {

RtpSender::Callback& RtpSender::Callback::operator=(std::function<void()> f) {
    std::lock_guard lk(slot_->mu);
    slot_->fn = std::move(f);
    return *this;
}

void RtpSender::Callback::operator()() const {
    std::function<void()> f;
    {
        std::lock_guard lk(slot_->mu);
        f = slot_->fn;
    }
    if (f) f();
}

RtpSender::Callback::operator bool() const {
    std::lock_guard lk(slot_->mu);
    return bool(slot_->fn);
}

void RtpSocketOutput::transmit(std::span<const uint8_t> datagram) {
    if (held_ == batch_.size()) flush();
    batch_[held_++] = datagram;
}

void RtpSocketOutput::flush() {
    if (held_) transport_.sendMany(std::span(batch_.data(), held_));
    held_ = 0;
}

void RtpSocketOutput::pace() {
    flush();
    std::this_thread::sleep_for(std::chrono::microseconds(150));
}

namespace {
uint16_t randomSeq() {
    std::random_device rd;
    return uint16_t(rd());
}
}  // namespace

// Everything the queue, the tick and the transport handler share. They hold it weakly (the
// posted work strongly, until it has run).
struct RtpSender::Impl {
    Impl(std::shared_ptr<UdpTransport> t, RtpStreamConfig config, Callback keyCallback, Scheduler& scheduler)
        : transport(std::move(t)),
          queue(scheduler.makeQueue("rtp." + config.label, Priority::userInteractive)),
          output(*transport),
          core(std::move(config), output, queue->now(), randomSeq()),
          onKeyframeRequest(std::move(keyCallback)) {}

    // Runs `f` on the queue and waits, or at once when already on it.
    template <class F>
    void onQueue(F&& f) {
        if (queue->isCurrent())
            f();
        else
            queue->sync(f);
    }

    void receive(Bytes datagram) {
        if (!running) return;
        int keyRequests = core.handleRtcp(datagram, queue->now());
        inFlight.store(core.inFlight());
        if (keyRequests > 0) onKeyframeRequest();
    }

    // Frames posted and not yet numbered count as in flight, so a burst of sends between two
    // checks never runs past the limit.
    bool acceptsFrame() const {
        return !closed.load() && posted.load() + inFlight.load() < core.limit();
    }

    std::shared_ptr<UdpTransport> transport;
    std::shared_ptr<Queue> queue;
    RtpSocketOutput output;  // queue only
    RtpSenderCore core;      // queue only
    Callback onKeyframeRequest;  // shares its target with the sender's
    std::shared_ptr<Timer> timer;
    bool running = true;  // queue only
    // What the frame path reads without a round trip into the queue.
    std::atomic<bool> closed{false};
    std::atomic<int64_t> posted{0};    // send() calls not yet run on the queue
    std::atomic<int64_t> inFlight{0};  // the core's, as of its last operation
};

RtpSender::RtpSender(std::shared_ptr<UdpTransport> transport, std::string label, uint32_t ssrc,
                     uint32_t receiverSsrc, const Key& aesKey, const Key& ivMask, uint8_t payloadType,
                     MediaClock clock, double rtpRate, int maxUnacked, std::shared_ptr<Scheduler> scheduler) {
    RtpStreamConfig config{std::move(label), ssrc, receiverSsrc, aesKey, ivMask, payloadType, clock, rtpRate,
                           maxUnacked};
    impl_ = std::make_shared<Impl>(std::move(transport), std::move(config), onKeyframeRequest, *scheduler);

    std::weak_ptr<Impl> weak = impl_;
    impl_->transport->addHandler([weak](std::span<const uint8_t> d) {
        if (auto impl = weak.lock())
            impl->queue->async([impl, copy = Bytes(d.begin(), d.end())]() mutable { impl->receive(std::move(copy)); });
    });
    impl_->timer = Timer::repeating(
        impl_->queue, RtpSenderCore::kTickInterval,
        [weak] {
            if (auto impl = weak.lock())
                if (impl->running) {
                    impl->core.tick(impl->queue->now());
                    impl->inFlight.store(impl->core.inFlight());
                }
        },
        0);
}

RtpSender::~RtpSender() { close(); }

void RtpSender::send(Bytes frame, bool keyframe, uint32_t rtpTimestamp) {
    impl_->posted += 1;
    impl_->queue->async([impl = impl_, frame = std::move(frame), keyframe, rtpTimestamp] {
        if (impl->running) {
            impl->core.sendFrame(frame, keyframe, rtpTimestamp, impl->queue->now());
            impl->inFlight.store(impl->core.inFlight());
        }
        impl->posted -= 1;  // after the new count, so the sum never dips below the truth
    });
}

bool RtpSender::canAcceptFrame() { return impl_->acceptsFrame(); }

RtpSender::Stats RtpSender::stats() {
    Stats s;
    impl_->onQueue([&] { s = impl_->core.stats(); });
    return s;
}

void RtpSender::close() {
    impl_->closed = true;
    impl_->onQueue([&] {
        impl_->running = false;
        if (impl_->timer) impl_->timer->cancel();
    });
}

}  // namespace mira
