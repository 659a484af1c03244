#pragma once
// Plays one local file on a TV through the TV's default media receiver: serves the file (or an
// HLS conversion of it) over HTTP, launches the receiver, sends LOAD, follows the TV's media
// status, reports a Status on every change and once a second, and ends exactly once.
// All state lives on the session's serial queue "media.session". Its clock and its queues, and those
// of its channel, file server and converter, come from the scheduler it is given.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cast/Channel/CastMessage.h"
#include "Cast/MediaPlayer/MediaAutoQuality.h"
#include "Cast/MediaPlayer/MediaMessages.h"
#include "Media/HLSTranscoder.h"
#include "Media/MediaProbe.h"
#include "Media/MediaQuality.h"
#include "Media/SubtitleTrack.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Json.h"

namespace mira {

class CastChannel;
class LocalFileServer;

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

    using LoadedSubtitle = mira::LoadedSubtitle;

    static constexpr double kLaunchTimeout = 45;
    static constexpr double kRestartTimeout = 45;
    static constexpr double kCloseDelay = 0.3;

    static constexpr const char* kUnreadable =
        "Couldn't read this file. It may be damaged, or it isn't a video, song or photo.";
    static constexpr const char* kFileGone = "The file was moved or deleted during playback.";

    // Stores its arguments; starts nothing.
    static std::shared_ptr<MediaPlayerSession> make(Endpoint endpoint, std::filesystem::path fileURL, int audioTrack,
                                                     std::optional<MediaProbe> probe, MediaQuality quality,
                                                     std::optional<std::string> tvKey,
                                                     std::vector<SubtitleTrack> subtitles,
                                                     std::optional<std::string> activeSubtitle, double subtitleScale,
                                                     std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~MediaPlayerSession();
    MediaPlayerSession(const MediaPlayerSession&) = delete;
    MediaPlayerSession& operator=(const MediaPlayerSession&) = delete;

    // Set before start(); both are called on the session's queue. onEnded is called exactly once.
    std::function<void(const Status&)> onStatus;
    std::function<void(const std::optional<std::string>& reason)> onEnded;

    // Where the converter finds ffmpeg; empty: the installed one. Tests hand in a stand-in.
    HLSTranscoder::ToolFinder converterTool;

    // Both return at once; the work runs on the session's queue.
    void start();
    void stop();

    // The controls: each returns at once and runs as one task on the session's queue, so they
    // may be called from any thread.
    void setQuality(MediaQuality quality);
    void seek(double seconds);          // to a position in the file
    void skip(double seconds);          // by a signed number of seconds from the current position
    void command(std::string type);     // "PLAY" or "PAUSE"
    void setSubtitle(std::optional<std::string> trackId);  // absent: subtitles off
    void setSubtitleScale(double scale);

private:
    MediaPlayerSession(Endpoint endpoint, std::filesystem::path fileURL, int audioTrack,
                       std::optional<MediaProbe> probe, MediaQuality quality, std::optional<std::string> tvKey,
                       std::vector<SubtitleTrack> subtitles, std::optional<std::string> activeSubtitle,
                       double subtitleScale, std::shared_ptr<Scheduler> scheduler);

    void run();
    void beginStream(double t);
    bool convertsStream() const;
    void serve(std::shared_ptr<LocalFileServer> server, int64_t gen);
    // Starts the file server on the address through which the channel reaches the TV.
    void listen(int64_t gen);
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

    bool isImage() const;
    bool toolsFound() const;
    // A lower stream can be made: the file is known, is not a photo, and the tools are there.
    bool canConvert() const;
    bool fileGone() const;
    // The stream the TV played before a restart is served until the new LOAD has gone out.
    void retirePrevious();

    // Automatic quality.
    std::optional<MediaRung> initialRung() const;
    std::optional<std::string> qualityLabel() const;
    void delivered(int64_t bytes, double seconds, int64_t gen);
    void noteStall(bool began);
    void stepDown(const std::optional<StepDownRequest>& request);
    void failedToPlay();

    // Playback controls and subtitles on the TV.
    void seekNow(double t);
    void sendSeek(double x);
    void sendTracks();
    bool mediaReady() const;  // a media session, its transport and the channel are all known
    void attachSubtitles(LocalFileServer& server);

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
    const std::shared_ptr<Scheduler> scheduler_;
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
    std::shared_ptr<LocalFileServer> previousServer_;
    std::shared_ptr<HLSTranscoder> previousTranscoder_;
    // The request id of the current stream's LOAD once it has gone out; what the TV's refusals
    // must answer to count.
    std::optional<int64_t> loadInForce_;
    bool isHLS_ = false;
    std::optional<MediaRung> rung_;
    double offset_ = 0;
    double loadTime_ = 0;
    int64_t generation_ = 0;
    bool switching_ = false;
    double streamStarted_;
    DeliverySpeeds speeds_;
    StallWatch stalls_;
    bool hasPlayed_ = false;
    double lastSeek_ = -1e18;  // the distant past
    bool subtitleDirMade_ = false;
};

}  // namespace mira
