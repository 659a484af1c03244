#pragma once
// One RTP stream toward the TV (video or audio): takes encoded frames, encrypts and packetises
// them, keeps them until acknowledged and answers the TV's RTCP, all on its queue "rtp.<label>".
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Cast/Rtp/RtpSenderCore.h"
#include "Cast/Rtp/UdpTransport.h"
#include "Platform/Runtime/Dispatch.h"
#include "Support/Util.h"

namespace mira {

// The sender's output: datagrams go to the transport in batches, one system call per pacing
// interval's worth, and the pause is a real 150 µs sleep.
class RtpSocketOutput : public RtpOutput {
public:
    explicit RtpSocketOutput(UdpTransport& transport) : transport_(transport) {}
    void transmit(std::span<const uint8_t> datagram) override;
    void pace() override;
    void flush() override;

private:
    UdpTransport& transport_;
    std::array<std::span<const uint8_t>, 80> batch_;  // more than a pacing interval with its report
    size_t held_ = 0;
};

class RtpSender {
public:
    using Stats = RtpStats;
    using Key = rtp::Key;

    // Registers its handler on the transport. Its 25 ms tick runs from creation, on the ticks
    // that have something to send.
    RtpSender(std::shared_ptr<UdpTransport> transport, std::string label, uint32_t ssrc, uint32_t receiverSsrc,
              const Key& aesKey, const Key& ivMask, uint8_t payloadType, MediaClock clock, double rtpRate,
              int maxUnacked, std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~RtpSender();  // closes
    RtpSender(const RtpSender&) = delete;
    RtpSender& operator=(const RtpSender&) = delete;

    // Frames are sent as the sender's queue's work, in call order. A frame short enough to go
    // without a pause is sent before the call returns when the queue is idle (on the caller's
    // thread, as the queue's work); any other returns at once and waits on the queue.
    void send(Bytes frame, bool keyframe, uint32_t rtpTimestamp);
    // Open and fewer than maxUnacked frames unacknowledged or waiting to be sent. Lock-free and
    // never waits for the sender's queue, which may be pacing a large frame: the frame path asks it.
    bool canAcceptFrame();
    // Synchronous snapshot of the counters.
    Stats stats();
    // Synchronous: stops the tick; later frames and RTCP are ignored. stats() still answers.
    void close();

    // Called on the sender's queue when the TV asks for a key frame. Assign it right after
    // creation; assignment is thread-safe. Copies share one target.
    class Callback {
    public:
        Callback& operator=(std::function<void()> f);
        void operator()() const;
        explicit operator bool() const;

    private:
        struct Slot {
            mutable std::mutex mu;
            std::function<void()> fn;
        };
        std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
    };
    Callback onKeyframeRequest;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mira
