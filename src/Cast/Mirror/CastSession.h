#pragma once
// One mirroring cast to one TV: launches the TV's mirroring receiver, offers the streams, hands
// the TV's answer to a MirrorPipeline that streams until stopped, and ends exactly once.
//
// Who runs what (queues come from the session's Scheduler; threads are owned as noted):
//   "cast.session"   launch, OFFER/ANSWER, the TV's status, STOP, the watchdogs, and the
//                    pipeline's control work (its start, statistics, verdict, sound path and
//                    stop); every callback.
//   "cast.channel"   the control connection's records, heartbeat and close (the connection's
//                    own I/O thread hands it what it reads).
//   The frame path, the encoders, the senders and the UDP socket: see MirrorPipeline.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Cast/Channel/CastMessage.h"
#include "Cast/Mirror/MirrorAudioPath.h"
#include "Cast/Mirror/MirrorOffer.h"
#include "Cast/Mirror/MirrorPipeline.h"
#include "Cast/Mirror/MirrorSettings.h"
#include "Cast/Mirror/MirrorStats.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Json.h"

namespace mira {

class CastChannel;

class CastSession : public std::enable_shared_from_this<CastSession> {
public:
    // Plain values: creating one reads nothing from the environment (MirrorEnvironment does).
    using Config = MirrorSettings;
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
    static constexpr double kRefreshInterval = MirrorPipeline::kRefreshInterval;
    static constexpr double kStatsInterval = MirrorPipeline::kStatsInterval;
    static constexpr double kChannelCloseDelay = 0.3;

private:
    CastSession(Endpoint endpoint, Config config, std::shared_ptr<Scheduler> scheduler);

    void begin();
    void launch();
    void handle(const CastMessage& message);
    void handleAnswer(const CastMessage& message, const nlohmann::json& payload);
    void sendOffer();
    void startStreaming(const nlohmann::json& answer);
    void buildPipeline(MirrorPipeline::Stream stream);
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

    const uint32_t ssrc_;
    const uint32_t audioSsrc_;
    const StreamKey aesKey_, ivMask_, audioKey_, audioIvMask_;
    int64_t width_ = 1920, height_ = 1080, fps_ = 60, bitrate_ = 12'000'000;

    std::shared_ptr<MirrorPipeline> pipeline_;
};

}  // namespace mira
