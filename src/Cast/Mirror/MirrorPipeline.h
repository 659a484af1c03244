#pragma once
// The streaming half of a mirroring cast, built from the TV's answer: frame source -> frame gate
// -> H.264 encoder -> video RTP sender -> UDP transport, the sound path into the audio encoder
// and its sender, the still-screen refresh, and the 2 s statistics with the resolution verdict.
// It owns every stage; frames come in through submit() only.
//
// Who runs what (queues come from the Scheduler; threads are owned as noted):
//   control queue    (the session's "cast.session") the source's start completion, the capture's
//                    error, the 2 s statistics and the verdict, the audio path's state, stop(),
//                    and every callback below.
//   "screen.capture" or "pattern"   draws or grabs a frame, then runs submit() on that same
//                    thread: gate -> sender's in-flight check (atomic, no wait) -> encoder's
//                    mailbox. "refresh" re-sends the last frame after a still moment the same way.
//   "screen.audio", "pulse.loop" (the system tap's sound-server thread)   sound into the audio
//                    encoder, under one feed lock; then RtpSender::send.
//   encoder thread   (owned by VideoEncoder, joined when it goes) H.264 encoding, then
//                    RtpSender::send.
//   "rtp.video", "rtp.audio"   numbering, encryption, packetisation, pacing, retransmission,
//                    RTCP and the 25 ms tick (where it has something to send). While a sender's
//                    queue is idle, RtpSender::send sends a frame that needs no pause, and the
//                    receive thread handles a datagram, right on the calling thread as that
//                    queue's work; otherwise they post it there. Nothing else writes to the socket.
//   UDP receive thread   (owned by UdpTransport, joined by close) hands each datagram from the
//                    TV to the senders, as above.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Cast/Mirror/FrameGate.h"
#include "Cast/Mirror/MirrorAudioPath.h"
#include "Cast/Mirror/MirrorOffer.h"
#include "Cast/Mirror/MirrorSettings.h"
#include "Cast/Mirror/MirrorStats.h"
#include "Media/FrameSource.h"
#include "Platform/Runtime/Dispatch.h"
#include "Support/Util.h"

namespace mira {

class AudioEncoder;
class RtpSender;
class ScreenCapture;
class UdpTransport;
class VideoEncoder;

class MirrorPipeline : public std::enable_shared_from_this<MirrorPipeline> {
public:
    // What the offer and the TV's answer settled.
    struct Stream {
        std::string host;  // the TV's IPv4 address
        uint16_t port = 0;
        StreamSize size{1920, 1080};
        int64_t fps = 60;
        int64_t bitrate = 12'000'000;
        bool tvStatedSize = false;  // no resolution verdict then
        uint32_t videoSsrc = 0;
        uint32_t videoReceiverSsrc = 0;
        StreamKey videoKey{}, videoIvMask{};
        std::optional<uint32_t> audioReceiverSsrc;  // absent: the TV took no sound
        uint32_t audioSsrc = 0;
        StreamKey audioKey{}, audioIvMask{};
    };

    static constexpr double kRefreshInterval = 0.25;
    static constexpr double kStatsInterval = 2;

    // Builds the transport, the senders and the encoders and logs the stream's line. Throws the
    // failing stage's Error; what was built before it is closed again.
    static std::shared_ptr<MirrorPipeline> make(const MirrorSettings& settings, const Stream& stream,
                                                std::shared_ptr<Scheduler> scheduler, std::shared_ptr<Queue> control,
                                                MirrorAudioPath::Platform audioPlatform);
    ~MirrorPipeline();
    MirrorPipeline(const MirrorPipeline&) = delete;
    MirrorPipeline& operator=(const MirrorPipeline&) = delete;

    // Set before start(); all are called on the control queue.
    std::function<void(const std::string& reason)> onFailure;  // the running capture stopped
    std::function<void(bool waiting)> onAudioPermissionNeeded;
    std::function<void(const MirrorLiveStats&)> onStats;
    std::function<void(bool keepsUp)> onResolutionVerdict;

    // Creates the frame source and its sound and starts them. `started` runs on the control
    // queue, with the source's error or, once the picture flows and the timers run, without one;
    // never after stop().
    void start(std::function<void(std::optional<Error>)> started);
    // The way in for frames (host-clock seconds), from any thread.
    void submit(const PixelBufferRef& buffer, double t);
    // Ends every stage; on the control queue, once. Later frames are turned away.
    void stop();

    // Frames the flow limit turned away since the start.
    int64_t dropped() const { return dropped_.load(); }
    // The stream's clock, shared by both senders and both encoders' outputs.
    const MediaClock& clock() const { return clock_; }

private:
    MirrorPipeline(const MirrorSettings& settings, const Stream& stream, std::shared_ptr<Scheduler> scheduler,
                   std::shared_ptr<Queue> control, MirrorAudioPath::Platform audioPlatform);
    std::shared_ptr<FrameSource> makeSource();
    void startSound();
    void pass(const PixelBufferRef& buffer, double t);
    void startTimers();
    void logStats();

    const MirrorSettings settings_;
    const Stream stream_;
    const std::shared_ptr<Scheduler> scheduler_;
    const std::shared_ptr<Queue> control_;
    MirrorAudioPath::Platform audioPlatform_;
    const MediaClock clock_;

    // Built once by the constructor, never replaced.
    std::shared_ptr<UdpTransport> transport_;
    std::shared_ptr<RtpSender> sender_;
    std::shared_ptr<VideoEncoder> encoder_;
    std::shared_ptr<RtpSender> audioSender_;    // with sound only
    std::shared_ptr<AudioEncoder> audioEncoder_;

    // On the control queue only.
    std::shared_ptr<FrameSource> source_;
    std::shared_ptr<ScreenCapture> capture_;  // the source, when it is a screen capture
    std::shared_ptr<MirrorAudioPath> audioPath_;
    std::shared_ptr<Queue> refreshQueue_;
    std::shared_ptr<Timer> refreshTimer_;
    std::shared_ptr<Timer> statsTimer_;
    MirrorStatistics statistics_;
    bool stopped_ = false;

    // The frame path.
    FrameGate<PixelBufferRef> gate_;
    std::atomic<int64_t> dropped_{0};
    std::atomic<bool> closed_{false};  // stopped_, readable from any thread
};

}  // namespace mira
