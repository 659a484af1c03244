#pragma once
// What a media session says to the TV's default media receiver, and what it reads from the TV's
// RECEIVER_STATUS and MEDIA_STATUS. Pure: no channel, no queue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Cast/Channel/ReceiverReplies.h"
#include "Media/MediaProbe.h"
#include "Media/MediaQuality.h"
#include "Platform/Runtime/Json.h"

namespace mira {

inline constexpr std::string_view kDefaultMediaReceiverId = "CC1AD845";

// A subtitle track that the current stream offers the TV: `id` is the track's position in the
// session's list plus 1 (the same in every stream), `file` the name it is served under.
struct LoadedSubtitle {
    int id = 0;
    SubtitleTrack track;
    std::string file;
    bool operator==(const LoadedSubtitle&) const = default;
};

namespace MediaMessages {

nlohmann::json launch(int64_t requestId);
nlohmann::json getStatus(int64_t requestId);
nlohmann::json stop(const std::string& sessionId, int64_t requestId);

struct Load {
    std::string url;
    std::string contentType;
    std::string title;
    bool hls = false;
    double duration = 0;   // the whole file's length; 0 when unknown
    double offset = 0;     // where the HLS conversion starts in the file
    double currentTime = 0;
    int64_t requestId = 0;
    nlohmann::json activeTrackIds = nlohmann::json::array();
    // Text-track objects; with none, LOAD has neither "tracks" nor "textTrackStyle".
    nlohmann::json tracks = nlohmann::json::array();
    double subtitleScale = 1.0;
};
nlohmann::json load(const Load& l);

// The media commands, each for the TV's media session.
nlohmann::json seek(int64_t mediaSessionId, int64_t requestId, double currentTime);  // at least 0
nlohmann::json command(const std::string& type, int64_t mediaSessionId, int64_t requestId);
nlohmann::json editTracksInfo(int64_t mediaSessionId, int64_t requestId, const nlohmann::json& activeTrackIds,
                              double subtitleScale);

// White text with a black outline on no background, at the given size factor.
nlohmann::json textStyle(double subtitleScale);
// One text-track object, its file served at "/" + token + "/" + file.
nlohmann::json textTrack(const LoadedSubtitle& s, const std::string& localIP, uint16_t port, const std::string& token);
// The id of the first loaded subtitle that is the chosen track, or an empty list.
nlohmann::json activeTrackIds(const std::vector<LoadedSubtitle>& loaded, const std::optional<std::string>& active);

// "http://" + ip + ":" + port + path (the path already percent-encoded).
std::string streamURL(const std::string& localIP, uint16_t port, const std::string& path);

// The default media receiver in a RECEIVER_STATUS.
ReceiverApps readReceiverStatus(const nlohmann::json& payload);

// The first entry of a MEDIA_STATUS; absent when "status" is not a non-empty list of objects.
struct MediaStatus {
    std::optional<std::string> playerState;
    std::optional<int64_t> mediaSessionId;
    std::optional<double> duration;     // only when above 0
    std::optional<double> currentTime;
    std::optional<std::string> idleReason;
};
std::optional<MediaStatus> readMediaStatus(const nlohmann::json& payload);

// The "type" of a payload when it is text, else "".
std::string typeOf(const nlohmann::json& payload);

// Whether a LOAD_FAILED, LOAD_CANCELLED or INVALID_REQUEST answers the LOAD in force (absent:
// none has gone out for the current stream). One without a request id is taken as its answer;
// one that names another request answers something else (an earlier LOAD, a SEEK).
bool answersLoad(const nlohmann::json& payload, std::optional<int64_t> loadInForce);

// An HLS playlist told to start at `seconds` from its beginning: without this a player takes a
// growing playlist for a live one and starts near its end. Anything that is not a playlist, or
// already names its start, is left as it is.
std::string playlistStartingAt(const std::string& playlist, double seconds);

}  // namespace MediaMessages

// Whether a stream goes through the HLS converter rather than serving the file as it is. Without
// a probe, for a photo, or without ffmpeg and ffprobe, never; with a ladder step, always; else
// when the TV can't play the file, or (automatic quality) when a video's bit rate is at least
// 8 Mbit/s and a ladder exists, so its delivery can be measured.
bool convertsToHLS(const MediaProbe* probe, bool isImage, bool toolsFound, bool hasRung, int audioTrack,
                   MediaQuality quality);

// How a seek reaches the TV: a SEEK within the current stream, or a new stream from the target.
struct SeekPlan {
    enum class Kind { send, restart } kind;
    double position;  // in the stream for send, in the file for restart
    bool operator==(const SeekPlan&) const = default;
};
// A direct stream always seeks. A conversion from `offset` seeks within what is converted up to
// 8 s before its end (or to its very end once the conversion has finished); elsewhere it restarts.
SeekPlan seekPlan(double t, bool hls, double offset, double convertedSeconds, bool conversionFinished);

// Where a skip of `d` seconds from `position` lands: not below 0, and not past 1 s before the end
// once the length is known.
double skipTarget(double position, double d, double duration);

// Where a restarted stream begins: not below 0 and, once the length is known, not later than
// 2 s before the end. With no known length the requested position stands.
double restartPosition(double t, double duration);

// The position between the TV's reports: extrapolated while playing, held to the length.
double extrapolatedPosition(double position, double secondsSinceReport, bool playing, double duration);

}  // namespace mira
