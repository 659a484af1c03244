/*
 * Builds the JSON requests for the TV's media receiver, reads its replies, and holds the
 * arithmetic of seeking and position. The functions keep no state: the caller supplies request
 * ids, media session ids and stream offsets. Replies are checked field by field, so a missing or
 * wrongly typed value becomes an absent one rather than an exception. The functions after the
 * message namespace decide between direct and converted streams and translate positions in the
 * file into positions in the stream.
 */
#include "Cast/MediaPlayer/MediaMessages.h"

#include <algorithm>
#include <charconv>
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
    // Matches only at the start of the type. Photos get metadata type 4, everything else the
    // generic type 0.
    bool photo = l.contentType.rfind("image/", 0) == 0;
    json media = {{"contentId", l.url},
                  {"contentUrl", l.url},
                  {"contentType", l.contentType},
                  {"streamType", "BUFFERED"},
                  {"metadata", {{"metadataType", photo ? 4 : 0}, {"title", l.title}}}};
    if (l.hls) {
        media["hlsSegmentFormat"] = "fmp4";
        media["hlsVideoSegmentFormat"] = "fmp4";
        // The stream holds only what follows the offset: a 3600 s file converted from 600 s is
        // announced as 3000 s. With an unknown length of 0 the field is left out.
        if (l.duration > l.offset) media["duration"] = l.duration - l.offset;
    }
    if (!l.tracks.empty()) {
        media["tracks"] = l.tracks;
        media["textTrackStyle"] = textStyle(l.subtitleScale);
    }
    return {{"type", "LOAD"},
            {"requestId", l.requestId},
            {"media", std::move(media)},
            {"autoplay", true},
            {"currentTime", l.currentTime},
            {"activeTrackIds", l.activeTrackIds}};
}

json seek(int64_t mediaSessionId, int64_t requestId, double currentTime) {
    return {{"type", "SEEK"},
            {"mediaSessionId", mediaSessionId},
            {"requestId", requestId},
            {"currentTime", std::max(currentTime, 0.0)},
            {"resumeState", "PLAYBACK_START"}};
}

json command(const std::string& type, int64_t mediaSessionId, int64_t requestId) {
    return {{"type", type}, {"mediaSessionId", mediaSessionId}, {"requestId", requestId}};
}

json editTracksInfo(int64_t mediaSessionId, int64_t requestId, const json& activeTrackIds, double subtitleScale) {
    return {{"type", "EDIT_TRACKS_INFO"},
            {"mediaSessionId", mediaSessionId},
            {"requestId", requestId},
            {"activeTrackIds", activeTrackIds},
            {"textTrackStyle", textStyle(subtitleScale)}};
}

json textStyle(double subtitleScale) {
    return {{"fontScale", subtitleScale},       {"foregroundColor", "#FFFFFFFF"},
            {"backgroundColor", "#00000000"},   {"edgeType", "OUTLINE"},
            {"edgeColor", "#000000FF"},         {"fontGenericFamily", "SANS_SERIF"}};
}

json textTrack(const LoadedSubtitle& s, const std::string& localIP, uint16_t port, const std::string& token) {
    json t = {{"trackId", s.id},
              {"type", "TEXT"},
              {"subtype", "SUBTITLES"},
              {"name", s.track.name},
              {"trackContentId", streamURL(localIP, port, "/" + token + "/" + s.file)},
              {"trackContentType", "text/vtt"}};
    if (s.track.language) t["language"] = *s.track.language;
    return t;
}

json activeTrackIds(const std::vector<LoadedSubtitle>& loaded, const std::optional<std::string>& active) {
    // The chosen track is named by its own id, while the TV gets the number given to it in the
    // stream. A choice that isn't among the loaded tracks yields the empty list, which shows no
    // subtitles.
    if (active)
        for (const auto& s : loaded)
            if (s.track.id == *active) return json::array({s.id});
    return json::array();
}

std::string streamURL(const std::string& localIP, uint16_t port, const std::string& path) {
    return "http://" + localIP + ":" + std::to_string(port) + path;
}

std::string typeOf(const json& payload) {
    if (!payload.is_object()) return {};
    auto t = payload.find("type");
    return t != payload.end() && t->is_string() ? t->get<std::string>() : std::string();
}

bool answersLoad(const json& payload, std::optional<int64_t> loadInForce) {
    if (!loadInForce) return false;
    // find by key is used only on an object; the check repeated below keeps id from being read for
    // other payloads.
    auto id = payload.is_object() ? payload.find("requestId") : payload.end();
    if (!payload.is_object() || id == payload.end() || id->is_null()) return true;
    // Request id 0 is what a receiver gives messages that answer no request.
    if (!id->is_number()) return false;
    // Compared as doubles, so an id the TV writes as 7.0 still matches request 7.
    const double n = id->get<double>();
    return n == 0 || n == double(*loadInForce);
}

std::string playlistStartingAt(const std::string& playlist, double seconds) {
    static const std::string head = "#EXTM3U";
    // A second pass over a playlist already marked changes nothing, so the filter can run on each
    // request.
    if (playlist.rfind(head, 0) != 0 || playlist.find("#EXT-X-START:") != std::string::npos) return playlist;
    size_t eol = playlist.find('\n');
    if (eol == std::string::npos) return playlist;  // half written: nothing listed yet
    // A NaN, infinite or negative start becomes 0, which keeps the tag a valid number.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Locale-independent, whatever the application has set.
    char number[64];
    // The shortest exact text of a double fits well within the buffer, so the result needs no
    // error check. 12.5 gives "#EXT-X-START:TIME-OFFSET=12.5".
    auto r = std::to_chars(number, number + sizeof number, seconds);
    std::string line = "#EXT-X-START:TIME-OFFSET=" + std::string(number, r.ptr);
    // The new line copies the line ending of the header, so a CRLF playlist stays CRLF throughout.
    line += eol > 0 && playlist[eol - 1] == '\r' ? "\r\n" : "\n";
    return playlist.substr(0, eol + 1) + line + playlist.substr(eol + 1);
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
    // A non-finite number counts as absent, so it can't spread into positions and lengths.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}
}  // namespace

ReceiverApps readReceiverStatus(const json& payload) {
    if (!payload.is_object()) return {};
    return findReceiverApp(payload, kDefaultMediaReceiverId);
}

std::optional<MediaStatus> readMediaStatus(const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto list = payload.find("status");
    if (list == payload.end() || !list->is_array() || list->empty()) return std::nullopt;
    // One entry that isn't an object makes the whole report unusable, even though only the first
    // entry is read below.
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
    // Past this line the probe is known to exist; callers that get true may therefore use it
    // without a check.
    if (!probe || isImage || !toolsFound) return false;
    if (hasRung) return true;
    if (!probe->playsDirectly(audioTrack)) return true;
    // Such a video could play directly, but is converted so that its delivery speed can be
    // measured. Without a ladder there is no lower step to take, so it stays direct.
    if (quality == MediaQuality::automatic && probe->videoCodec && probe->bitRate >= 8000000)
        return !probe->ladder().empty();
    return false;
}

// Example with offset 600 and 100 s converted: a target of 680 is 80 s into the stream, within 92,
// and is sent as 80. A target of 695 is 95 s in and restarts, unless the conversion has finished,
// when it is sent as 95. A target of 500 lies before the stream and restarts. Restart keeps the
// file position, send the stream position.
SeekPlan seekPlan(double t, bool hls, double offset, double convertedSeconds, bool conversionFinished) {
    if (!hls) return {SeekPlan::Kind::send, t};
    const double local = t - offset;
    if (local < 0) return {SeekPlan::Kind::restart, t};
    if (local <= convertedSeconds - 8 || (local <= convertedSeconds && conversionFinished))
        return {SeekPlan::Kind::send, local};
    return {SeekPlan::Kind::restart, t};
}

double skipTarget(double position, double d, double duration) {
    const double p = position + d;
    // From 95 s in a 100 s file, a skip of 30 lands at 99. For a file shorter than 1 s this limit
    // is negative, which the outer max below turns into 0.
    const double limit = duration > 0 ? duration - 1 : p;
    // The seek holds a target below 0 to 0 anyway; say so here already.
    return std::max(std::min(limit, std::max(p, 0.0)), 0.0);
}

double restartPosition(double t, double duration) {
    double p = std::max(t, 0.0);
    // In a 100 s file a target of 99.5 becomes 98; in a 1 s file the inner max gives 0 instead of
    // -1.
    if (duration > 0) p = std::min(p, std::max(duration - 2, 0.0));
    return p;
}

double extrapolatedPosition(double position, double secondsSinceReport, bool playing, double duration) {
    if (!playing) return position;
    double e = position + secondsSinceReport;
    // The cap keeps the shown position from running past the end when the TV's next report is
    // late.
    return duration > 0 ? std::min(e, duration) : e;
}

}  // namespace mira
