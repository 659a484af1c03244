#pragma once
// Plays one local file on a TV through the TV's default media receiver: serves the file (or an
// HLS conversion of it) over HTTP, launches the receiver, sends LOAD, follows the TV's media
// status, reports a Status on every change and once a second, and ends exactly once.
// All state lives on the session's serial queue "media.session".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Cast/CastMessage.h"
#include "Media/MediaProbe.h"
#include "Media/MediaQuality.h"
#include "Media/SubtitleTrack.h"
#include "Platform/Endpoint.h"

namespace mira {

class CastChannel;
class HLSTranscoder;
class LocalFileServer;
class Queue;
class Timer;

class MediaPlayerSession : public std::enable_shared_from_this<MediaPlayerSession> {
public:
    struct Status {
        enum class State { connecting, converting, loading, switching, playing, paused, buffering, finished };
        State state = State::connecting;
        std::optional<std::string> convertedFrom;
        double position = 0;
        double duration = 0;
        std::string title;
        std::optional<std::string> qualityLabel;
        std::optional<double> networkMbps;
        std::optional<std::string> notice;
        bool operator==(const Status&) const = default;
    };

    struct LoadedSubtitle {
        int id = 0;
        SubtitleTrack track;
        std::string file;
    };

    static constexpr double kLaunchTimeout = 45;
    static constexpr double kRestartTimeout = 45;
    static constexpr double kCloseDelay = 0.3;

    // Stores its arguments; starts nothing.
    static std::shared_ptr<MediaPlayerSession> make(Endpoint endpoint, std::filesystem::path fileURL, int audioTrack,
                                                     std::optional<MediaProbe> probe, MediaQuality quality,
                                                     std::optional<std::string> tvKey,
                                                     std::vector<SubtitleTrack> subtitles,
                                                     std::optional<std::string> activeSubtitle, double subtitleScale);
    ~MediaPlayerSession();
    MediaPlayerSession(const MediaPlayerSession&) = delete;
    MediaPlayerSession& operator=(const MediaPlayerSession&) = delete;

    // Set before start(); both are called on the session's queue. onEnded is called exactly once.
    std::function<void(const Status&)> onStatus;
    std::function<void(const std::optional<std::string>& reason)> onEnded;

    // Both return at once; the work runs on the session's queue.
    void start();
    void stop();

private:
    MediaPlayerSession(Endpoint endpoint, std::filesystem::path fileURL, int audioTrack,
                       std::optional<MediaProbe> probe, MediaQuality quality, std::optional<std::string> tvKey,
                       std::vector<SubtitleTrack> subtitles, std::optional<std::string> activeSubtitle,
                       double subtitleScale);

    void run();
    void beginStream(double t);
    bool convertsStream() const;
    void serve(std::shared_ptr<LocalFileServer> server, int64_t gen);
    void connect();
    void handle(const CastMessage& message);
    void handleReceiverStatus(const nlohmann::json& payload);
    void handleMediaStatus(const nlohmann::json& payload);
    void load();
    void startPolling();
    void tick();
    void publish();
    double currentPosition() const;
    void restart(double t, const std::optional<std::string>& reason);
    void finish(const std::optional<std::string>& reason);
    void send(std::string_view ns, const std::string& destination, const nlohmann::json& payload);

    // Hooks of automatic quality and of subtitles on the TV; this version plays the file's own
    // quality and offers no subtitles.
    std::optional<MediaRung> initialRung() const { return std::nullopt; }
    std::optional<std::string> qualityLabel() const { return std::nullopt; }
    void attachSubtitles(LocalFileServer&) {}
    void delivered(int64_t, double, int64_t) {}
    void noteStall(bool) {}
    void failedToPlay();

    const Endpoint endpoint_;
    const std::filesystem::path fileURL_;
    const int audioTrack_;
    const std::optional<std::string> tvKey_;
    const std::vector<SubtitleTrack> subtitleTracks_;
    std::optional<std::string> activeSubtitle_;
    double subtitleScale_;
    std::vector<LoadedSubtitle> loadedSubtitles_;
    const std::filesystem::path subtitleDir_;
    MediaQuality quality_;
    std::optional<MediaProbe> probe_;
    const std::shared_ptr<Queue> q_;

    // Only on q_:
    bool started_ = false;
    std::shared_ptr<CastChannel> channel_;
    std::optional<std::string> transportId_;
    std::optional<std::string> sessionId_;
    std::optional<int64_t> mediaSessionId_;
    int64_t requestId_ = 100;
    bool finished_ = false;
    bool loaded_ = false;
    Status status_;
    double positionAt_;
    std::shared_ptr<Timer> poll_;
    int64_t ticks_ = 0;
    double launchedAt_;
    std::shared_ptr<LocalFileServer> server_;
    std::shared_ptr<HLSTranscoder> transcoder_;
    bool isHLS_ = false;
    std::optional<MediaRung> rung_;
    double offset_ = 0;
    double loadTime_ = 0;
    int64_t generation_ = 0;
    bool switching_ = false;
    double streamStarted_;
    std::vector<double> speeds_;
    std::vector<double> stalls_;
    std::optional<double> stallBegan_;
    bool hasPlayed_ = false;
};

}  // namespace mira
