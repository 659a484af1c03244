/*
 * Builds the JSON commands for the default media receiver, reads its replies into plain structs
 * and makes the playback decisions that depend on them. The readers check types before converting,
 * so an odd reply gives an absent field or result instead of an exception. The functions after the
 * namespace choose between conversion and direct serving, and keep playback positions inside the
 * file.
 */
#include "Cast/MediaMessages.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mira {

using nlohmann::json;

namespace MediaMessages {

json launch(int64_t requestId) {
    return {{"type", "LAUNCH"}, {"appId", kDefaultMediaReceiverId}, {"requestId", requestId}};
}

json getStatus(int64_t requestId) { return {{"type", "GET_STATUS"}, {"requestId", requestId}}; }

json stop(const std::string& sessionId, int64_t requestId) {
    return {{"type", "STOP"}, {"sessionId", sessionId}, {"requestId", requestId}};
}

json load(const Load& l) {
    // rfind from position 0 can match at the start alone, which makes this a prefix test.
    bool photo = l.contentType.rfind("image/", 0) == 0;
    json media = {{"contentId", l.url},
                  {"contentUrl", l.url},
                  {"contentType", l.contentType},
                  {"streamType", "BUFFERED"},
                  {"metadata", {{"metadataType", photo ? 4 : 0}, {"title", l.title}}}};
    if (l.hls) {
        media["hlsSegmentFormat"] = "fmp4";
        media["hlsVideoSegmentFormat"] = "fmp4";
        // The converted stream starts at offset, so it is announced shorter than the file: 3600 s
        // with an offset of 600 gives 3000. An unknown duration of 0 fails the test and the field
        // is left out.
        if (l.duration > l.offset) media["duration"] = l.duration - l.offset;
    }
    return {{"type", "LOAD"},
            {"requestId", l.requestId},
            {"media", std::move(media)},
            {"autoplay", true},
            {"currentTime", l.currentTime},
            {"activeTrackIds", json::array()}};
}

std::string streamURL(const std::string& localIP, uint16_t port, const std::string& path) {
    return "http://" + localIP + ":" + std::to_string(port) + path;
}

std::string typeOf(const json& payload) {
    if (!payload.is_object()) return {};
    auto t = payload.find("type");
    return t != payload.end() && t->is_string() ? t->get<std::string>() : std::string();
}

namespace {
std::optional<std::string> text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> number(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}
}  // namespace

ReceiverApps readReceiverStatus(const json& payload) {
    // The default result has the kind malformed, so it is not mistaken for a stopped application.
    if (!payload.is_object()) return {};
    return findReceiverApp(payload, kDefaultMediaReceiverId);
}

std::optional<MediaStatus> readMediaStatus(const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto list = payload.find("status");
    if (list == payload.end() || !list->is_array() || list->empty()) return std::nullopt;
    // Just the first entry is read, but one bad entry anywhere rejects the whole status.
    for (const json& entry : *list)
        if (!entry.is_object()) return std::nullopt;
    const json& s = list->front();
    MediaStatus m;
    m.playerState = text(s, "playerState");
    m.idleReason = text(s, "idleReason");
    // Ids beyond the integer range are not ids a TV gives; converting them would be undefined.
    if (auto id = number(s, "mediaSessionId"); id && *id >= -9.2e18 && *id <= 9.2e18) m.mediaSessionId = int64_t(*id);
    if (auto media = s.find("media"); media != s.end() && media->is_object())
        if (auto d = number(*media, "duration"); d && *d > 0) m.duration = d;
    m.currentTime = number(s, "currentTime");
    return m;
}

}  // namespace MediaMessages

bool convertsToHLS(const MediaProbe* probe, bool isImage, bool toolsFound, bool hasRung, int audioTrack,
                   MediaQuality quality) {
    if (!probe || isImage || !toolsFound) return false;
    if (hasRung) return true;
    if (!probe->playsDirectly(audioTrack)) return true;
    // A playable video at 8000000 or more is converted if its ladder has steps; at 7999999, or
    // with a quality picked by the user, the file is served as it is.
    if (quality == MediaQuality::automatic && probe->videoCodec && probe->bitRate >= 8000000)
        return !probe->ladder().empty();
    return false;
}

double restartPosition(double t, double duration) {
    double p = std::max(t, 0.0);
    // With a length of 60, a request for 100 becomes 58. The inner max covers files shorter than 2
    // s: a length of 1 gives 0, not -1.
    if (duration > 0) p = std::min(p, std::max(duration - 2, 0.0));
    return p;
}

double extrapolatedPosition(double position, double secondsSinceReport, bool playing, double duration) {
    if (!playing) return position;
    double e = position + secondsSinceReport;
    // A report of 58 that is 5 s old gives 60 in a 60 s file, not 63.
    return duration > 0 ? std::min(e, duration) : e;
}

}  // namespace mira
