#pragma once
// What a media session says to the TV's default media receiver, and what it reads from the TV's
// RECEIVER_STATUS and MEDIA_STATUS. Pure: no channel, no queue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Cast/MirrorControl.h"
#include "Media/MediaProbe.h"
#include "Media/MediaQuality.h"

namespace mira {

inline constexpr std::string_view kDefaultMediaReceiverId = "CC1AD845";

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
};
nlohmann::json load(const Load& l);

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

}  // namespace MediaMessages

// Whether a stream goes through the HLS converter rather than serving the file as it is. Without
// a probe, for a photo, or without ffmpeg and ffprobe, never; with a ladder step, always; else
// when the TV can't play the file, or (automatic quality) when a video's bit rate is at least
// 8 Mbit/s and a ladder exists, so its delivery can be measured.
bool convertsToHLS(const MediaProbe* probe, bool isImage, bool toolsFound, bool hasRung, int audioTrack,
                   MediaQuality quality);

// Where a restarted stream begins: not below 0 and, once the length is known, not later than
// 2 s before the end. With no known length the requested position stands.
double restartPosition(double t, double duration);

// The position between the TV's reports: extrapolated while playing, held to the length.
double extrapolatedPosition(double position, double secondsSinceReport, bool playing, double duration);

}  // namespace mira
