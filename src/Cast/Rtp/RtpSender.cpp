#include "Cast/Rtp/RtpSender.h"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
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
struct RtpSender::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<UdpTransport> t, RtpStreamConfig config, Callback keyCallback, Scheduler& scheduler)
        : transport(std::move(t)),
          queue(scheduler.makeQueue("rtp." + config.label, Priority::userInteractive)),
          output(*transport),
          core(std::move(config), output, queue->now(), randomSeq()),
          tickOrigin(queue->now()),
          onKeyframeRequest(std::move(keyCallback)) {}

    // Runs `f` on the queue and waits, or at once when already on it.
    template <class F>
    void onQueue(F&& f) {
        if (queue->isCurrent())
            f();
        else
            queue->sync(f);
    }

    void sendFrame(std::span<const uint8_t> frame, bool keyframe, uint32_t rtpTimestamp) {
        if (running) {
            core.sendFrame(frame, keyframe, rtpTimestamp, queue->now());
            inFlight.store(core.inFlight());
            planTick();
        }
        posted -= 1;  // after the new count, so the sum never dips below the truth
    }

    void receive(std::span<const uint8_t> datagram) {
        if (!running) return;
        int keyRequests = core.handleRtcp(datagram, queue->now());
        inFlight.store(core.inFlight());
        planTick();
        if (keyRequests > 0) onKeyframeRequest();
    }

    // The tick runs on the 25 ms grid from the sender's creation, but only where it has
    // something to send: a report due, or a frame unacknowledged for too long. The TV sees the
    // same packets at the same times as from a tick that ran every 25 ms, and an idle or
    // steadily acknowledged stream wakes nobody 40 times a second.
    void planTick() {
        if (!running) return;
        const double now = queue->now();
        const double at = core.nextTick(tickOrigin, now);
        if (!(at < tickAt)) return;  // none due, or an earlier one is planned already
        if (tickTimer) tickTimer->cancel();
        tickAt = at;
        std::weak_ptr<Impl> weak = weak_from_this();
        tickTimer = Timer::once(queue, at - now, [weak] {
            if (auto impl = weak.lock()) impl->tick();
        });
    }

    void tick() {
        tickTimer.reset();
        tickAt = std::numeric_limits<double>::infinity();
        if (!running) return;
        core.tick(queue->now());
        inFlight.store(core.inFlight());
        planTick();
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
    const double tickOrigin;
    Callback onKeyframeRequest;  // shares its target with the sender's
    std::shared_ptr<Timer> tickTimer;                      // queue only
    double tickAt = std::numeric_limits<double>::infinity();  // when tickTimer fires; queue only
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

    // Feedback is handled right on the receive thread while the sender's queue is idle, which
    // it nearly always is; otherwise a copy waits on the queue.
    std::weak_ptr<Impl> weak = impl_;
    impl_->transport->addHandler([weak](std::span<const uint8_t> d) {
        auto impl = weak.lock();
        if (!impl || impl->queue->runHereIfIdle([&] { impl->receive(d); })) return;
        impl->queue->async([impl, copy = Bytes(d.begin(), d.end())] { impl->receive(copy); });
    });
}

RtpSender::~RtpSender() { close(); }

void RtpSender::send(Bytes frame, bool keyframe, uint32_t rtpTimestamp) {
    Impl& impl = *impl_;
    impl.posted += 1;
    // A frame sent without a pause (a sound packet, most pictures) goes out from the caller's
    // thread while the queue is idle: waking the queue's thread would cost more than the send.
    if (rtp::packetCount(frame.size()) <= RtpSenderCore::kPacketsPerPause &&
        impl.queue->runHereIfIdle([&] { impl.sendFrame(frame, keyframe, rtpTimestamp); }))
        return;
    impl.queue->async([impl = impl_, frame = std::move(frame), keyframe, rtpTimestamp] {
        impl->sendFrame(frame, keyframe, rtpTimestamp);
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
        if (impl_->tickTimer) impl_->tickTimer->cancel();
        impl_->tickTimer.reset();
    });
}

}  // namespace mira
