#pragma once
// One mirroring cast to one TV: launches the TV's mirroring receiver, offers the streams,
// builds the media pipeline from the TV's answer, streams until stopped, and ends exactly once.
//
// Who runs what (queues come from the session's Scheduler; threads are owned as noted):
//   "cast.session"   launch, OFFER/ANSWER, the TV's status, STOP, the watchdogs, the 2 s
//                    statistics and the resolution verdict, the audio path's state; every callback.
//   "cast.channel"   the control connection's records, heartbeat and close (the connection's
//                    own I/O thread hands it what it reads).
//   "screen.capture" or "pattern"   draws or grabs a frame, then runs the frame path on that
//                    same thread: gate -> sender's in-flight check (atomic, no wait) -> encoder's
//                    mailbox. "refresh" re-sends the last frame after a still moment the same way.
//   "screen.audio", the system tap's queues   sound into the audio encoder, under one feed lock.
//   encoder thread   (owned by VideoEncoder, joined when it goes) H.264 encoding, then
//                    RtpSender::send, which only posts.
//   "rtp.video", "rtp.audio"   numbering, encryption, packetisation, pacing, retransmission,
//                    RTCP and the 25 ms tick; the only writers to the UDP socket.
//   UDP receive thread   (owned by UdpTransport, joined by close) copies each datagram from
//                    the TV and posts it to the senders' queues.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Cast/CastMessage.h"
#include "Cast/FrameGate.h"
#include "Cast/MirrorAudioPath.h"
#include "Cast/MirrorOffer.h"
#include "Cast/MirrorStats.h"
#include "Cast/RtpSender.h"
#include "Media/AudioEncoder.h"
#include "Media/CaptureTarget.h"
#include "Media/FrameSource.h"
#include "Platform/Dispatch.h"
#include "Platform/Endpoint.h"
#include "Support/Util.h"

namespace mira {

class CastChannel;
class UdpTransport;
class VideoEncoder;
class ScreenCapture;

class CastSession : public std::enable_shared_from_this<CastSession> {
public:
    struct Config {
        int64_t fps = 60;
        double bitrateMbps = 12.0;
        int64_t delayMs = 150;     // the receiver's playout buffer
        int64_t maxHeight = 1080;  // the stream is fitted to this height
        bool testPattern = false;  // synthetic picture, no sound
        bool audio = true;
        bool muteMac = true;  // silence the computer while its sound goes to the TV
        CaptureTarget target = CaptureTarget::mainDisplay();
        bool hideNotifications = false;
        int64_t audioBitrate = 128000;
        int64_t audioFrameMs;  // these three come from the environment when a Config is made
        AudioEncoder::Codec audioCodec;
        bool audioADTS;
        Config();

        // Sound goes to the TV only with the screen, never with the test pattern.
        bool offersSound() const { return audio && !testPattern; }
    };
    using LiveStats = MirrorLiveStats;

    // The scheduler gives the session, its channel, its senders and its test pattern their
    // clock and their queues.
    static std::shared_ptr<CastSession> make(Endpoint endpoint, Config config,
                                             std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~CastSession();
    CastSession(const CastSession&) = delete;
    CastSession& operator=(const CastSession&) = delete;

    // Set before start(); all are called on the session's queue.
    std::function<void(const std::string&)> onStatus;
    std::function<void()> onStreaming;
    std::function<void(const std::string&)> onNotice;  // for the owner; the session never calls it
    std::function<void(bool keepsUp)> onResolutionVerdict;
    std::function<void(bool waiting)> onAudioPermissionNeeded;
    std::function<void(const LiveStats&)> onStats;
    std::function<void(const std::optional<std::string>& reason)> onEnded;

    // Both return at once; the work runs on the session's queue. start() once; stop() any time.
    void start();
    void stop();

    const Config& config() const { return config_; }
    // For tests: the audio path's platform (tap, permission, speakers). Set before start().
    void setAudioPlatform(MirrorAudioPath::Platform platform) { audioPlatform_ = std::move(platform); }

    static constexpr double kLaunchTimeout = 45;
    static constexpr double kAnswerTimeout = 12;
    static constexpr double kRefreshInterval = 0.25;
    static constexpr double kStatsInterval = 2;
    static constexpr double kChannelCloseDelay = 0.3;

private:
    CastSession(Endpoint endpoint, Config config, std::shared_ptr<Scheduler> scheduler);

    void begin();
    void launch();
    void handle(const CastMessage& message);
    void handleAnswer(const CastMessage& message, const nlohmann::json& payload);
    void sendOffer();
    void startStreaming(const nlohmann::json& answer);
    void buildPipeline(const std::string& ip, uint16_t port, uint32_t videoReceiverSsrc,
                       std::optional<uint32_t> audioReceiverSsrc);
    void startSource();
    void submit(const PixelBufferRef& buffer, double t);
    void pass(const PixelBufferRef& buffer, double t);
    void startTimers();
    void logStats();
    void checkHighResolution(const RtpSender::Stats& stats, double fpsNow);
    void channelClosed(const std::optional<std::string>& reason);
    void finish(const std::optional<std::string>& reason);
    void status(const std::string& text);
    void send(std::string_view ns, const std::string& destination, const nlohmann::json& payload);

    const Config config_;
    const Endpoint endpoint_;
    const std::shared_ptr<Scheduler> scheduler_;
    const std::shared_ptr<Queue> q_;
    MirrorAudioPath::Platform audioPlatform_;

    // Session state, on q_ only.
    std::shared_ptr<CastSession> keepAlive_;  // from start() until finished and the channel closed
    std::shared_ptr<CastChannel> channel_;
    bool channelClosed_ = false;
    std::optional<std::string> transportId_;
    std::optional<std::string> sessionId_;
    int64_t requestId_ = 1;
    int64_t offerSeq_;
    bool gotAnswer_ = false;
    bool pipelineBuilt_ = false;
    bool finished_ = false;
    bool tvStatedSize_ = false;

    const uint32_t ssrc_;
    const uint32_t audioSsrc_;
    const StreamKey aesKey_, ivMask_, audioKey_, audioIvMask_;
    int64_t width_ = 1920, height_ = 1080, fps_ = 60, bitrate_ = 12'000'000;

    std::shared_ptr<UdpTransport> transport_;
    std::shared_ptr<AudioEncoder> audioEncoder_;
    std::shared_ptr<RtpSender> audioSender_;
    std::shared_ptr<FrameSource> source_;
    std::shared_ptr<ScreenCapture> capture_;  // the source, when it is a screen capture
    std::shared_ptr<MirrorAudioPath> audioPath_;
    std::shared_ptr<Queue> refreshQueue_;
    std::shared_ptr<Timer> refreshTimer_;
    std::shared_ptr<Timer> statsTimer_;
    std::optional<RtpSender::Stats> lastStats_;
    std::optional<RtpSender::Stats> lastAudioStats_;
    ResolutionProbe probe_;

    // The frame path: sender_ and encoder_ are set before the source starts and never change after.
    std::shared_ptr<RtpSender> sender_;
    std::shared_ptr<VideoEncoder> encoder_;
    FrameGate<PixelBufferRef> gate_;
    std::atomic<int64_t> dropped_{0};
    std::atomic<bool> ended_{false};  // finished_, readable from any thread
};

}  // namespace mira
