/*
 * Turns the TV's ANSWER into the stream to send, starting from what was offered and applying the
 * TV's limits on top. Required parts (port, SSRCs, the video index) reject the whole answer when
 * bad, while missing limits leave the offer as it is. The sender's constraints are applied before
 * the display's, so the screen check works on a size that may already be reduced.
 */
#include "Cast/Mirror/MirrorAnswer.h"

#include <cmath>
#include <vector>

#include "Cast/Channel/NumberReaders.h"
#include "Support/Util.h"

namespace mira {

namespace {

using nlohmann::json;

// The pointer refers into the caller's document and is valid only while that lives. Null stands
// for both a missing key and a non-object.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json* objectMember(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

// A list whose every element is a whole number in [lo, hi]; absent otherwise.
std::optional<std::vector<int64_t>> wholeList(const json* v, int64_t lo, int64_t hi) {
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<int64_t> out;
    out.reserve(v->size());
    for (const json& e : *v) {
        auto n = jsonWholeNumber(e);
        // One bad element rejects the list; skipping it would shift the later entries and break
        // the pairing of sendIndexes with ssrcs.
        if (!n || *n < lo || *n > hi) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

// With duplicates, the first match counts.
std::optional<size_t> position(const std::vector<int64_t>& list, int64_t value) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == value) return i;
    return std::nullopt;
}

enum class Dims { absent, usable, unusable };

// "width" and "height" as positive finite numbers; a zero, negative or non-finite one is unusable.
Dims readDims(const json& object, double& w, double& h) {
    // Missing or non-numeric sides count as no limit stated, whereas numbers that can't be a size
    // make the caller reject the answer.
    const json* jw = member(object, "width");
    const json* jh = member(object, "height");
    if (!jw || !jh || !jw->is_number() || !jh->is_number()) return Dims::absent;
    w = jw->get<double>();
    h = jh->get<double>();
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return Dims::unusable;
    return Dims::usable;
}

// Can lower the rate but never raise it. Rounding turns 29.97 into 30, and rates below 1 are
// ignored so the result can't become 0.
void capFrameRate(const json& object, int64_t& fps) {
    auto it = object.find("frameRate");
    if (it == object.end()) return;
    auto rate = parseRate(&*it);
    if (rate && *rate >= 1.0) {
        double r = std::round(*rate);
        if (r < double(fps)) fps = int64_t(r);
    }
}

}  // namespace

std::optional<MirrorAnswer> readMirrorAnswer(const json& answer, const StreamLimits& offered) {
    const json* port = member(answer, "udpPort");
    auto ssrcs = wholeList(member(answer, "ssrcs"), 0, 0xFFFFFFFFll);
    auto indexes = wholeList(member(answer, "sendIndexes"), 0, INT32_MAX);
    if (!port || !ssrcs || !indexes) return std::nullopt;
    auto portNumber = jsonWholeNumber(*port);
    if (!portNumber || *portNumber < 1 || *portNumber > 65535) return std::nullopt;

    MirrorAnswer a;
    a.udpPort = uint16_t(*portNumber);
    // Sound, when offered, is stream 0 and video is 1; without sound, video is 0. The place of
    // that index in sendIndexes selects the SSRC: with sound offered, [1] and [777] give video 777
    // and refused audio.
    auto video = position(*indexes, offered.soundOffered ? 1 : 0);
    // The two lists may differ in length, so the position is checked before use. Without video
    // there is nothing to cast, but missing audio below is tolerated.
    if (!video || *video >= ssrcs->size()) return std::nullopt;
    a.videoReceiverSsrc = uint32_t((*ssrcs)[*video]);
    if (offered.soundOffered) {
        auto audio = position(*indexes, 0);
        if (audio && *audio < ssrcs->size())
            a.audioReceiverSsrc = uint32_t((*ssrcs)[*audio]);
        else
            a.audioRefused = true;
    }

    a.size = offered.size;
    a.fps = offered.fps;
    a.bitrate = offered.bitrate;
    if (const json* constraints = objectMember(answer, "constraints")) {
        if (const json* video = objectMember(*constraints, "video")) {
            if (const json* max = member(*video, "maxBitRate"); max && max->is_number()) {
                // Compared as a double before the cast, so a huge value can't overflow. A limit of
                // 0.5 truncates to 0 and is ignored.
                double v = std::trunc(max->get<double>());
                if (std::isfinite(v) && v > 0 && v < double(a.bitrate)) a.bitrate = int64_t(v);
            }
            if (const json* dims = objectMember(*video, "maxDimensions")) {
                double w = 0, h = 0;
                switch (readDims(*dims, w, h)) {
                case Dims::unusable: return std::nullopt;
                case Dims::usable: a.size = fitStreamInto(a.size, w, h); break;
                case Dims::absent: break;
                }
                capFrameRate(*dims, a.fps);
            }
        }
    }
    if (const json* display = objectMember(answer, "display")) {
        if (const json* dims = objectMember(*display, "dimensions")) {
            // A height alone is enough here, even when a missing width makes readDims() report the
            // dimensions as absent.
            if (const json* h = member(*dims, "height"); h && h->is_number() && h->get<double>() > 0)
                a.tvStatedSize = true;
            double tvW = 0, tvH = 0;
            switch (readDims(*dims, tvW, tvH)) {
            case Dims::unusable: return std::nullopt;
            case Dims::usable:
                // Either side being too large triggers the fit; a stream within the screen keeps
                // its size and leaves the log text empty.
                if (double(a.size.width) > tvW || double(a.size.height) > tvH) {
                    a.size = fitStreamInto(a.size, tvW, tvH);
                    // Converting a double beyond the int64_t range is undefined, so the logged
                    // sizes are capped at 1e18.
                    a.screenFitLog = "The TV's screen is " + std::to_string(int64_t(std::min(tvW, 1e18))) +
                                     "\u00D7" + std::to_string(int64_t(std::min(tvH, 1e18))) + "; sending " +
                                     std::to_string(a.size.width) + "\u00D7" + std::to_string(a.size.height);
                }
                break;
            case Dims::absent: break;
            }
            // Applies even without usable sides, and the lowest rate wins: 60 offered, 50 in the
            // constraints and 30 here give 30.
            capFrameRate(*dims, a.fps);
        }
    }
    return a;
}

}  // namespace mira
