/*
 * Computes the picture size to offer and builds the JSON messages for the TV. Both fitting
 * functions compare the source's shape with a box, let the tighter side decide, and pass the
 * result through one rounding step that yields even numbers. The full offer wraps the body built
 * from the stream description. Nothing here keeps state, so request and sequence numbers come from
 * the caller.
 */
#include "Cast/Mirror/MirrorOffer.h"

#include <cmath>

#include "Support/Util.h"

namespace mira {

namespace {

// 2 × round(x / 2), halves away from zero, at least 2 (and capped at 2^30).
int64_t evenDimension(double x) {
    // A 9:16 source at 1080 lines is 607.5 wide: half is 303.75, which rounds to 304 and gives
    // 608.
    double even = 2.0 * std::round(x / 2.0);
    // The negated test also catches NaN, which a plain "even < 2.0" would let through to the
    // integer conversion.
    if (!(even >= 2.0)) return 2;
    // Callers bound their sizes far below this; the cap only keeps the conversion defined.
    if (even > 1073741824.0) return 1073741824;
    return int64_t(even);
}

}  // namespace

StreamSize fitStreamToAspect(int64_t maxHeight, double aspect) {
    double H = double(maxHeight);
    double W = 16.0 * H / 9.0;
    double w, h;
    // With 1080 lines the box is 1920 wide. Aspect 4:3 would need 1440 lines at that width, so
    // height decides and gives 1440x1080; aspect 2.4 needs only 800 and gives 1920x800.
    if (H < W / aspect) {  // narrower than 16:9
        w = aspect * H;
        h = H;
    } else {
        w = W;
        h = W / aspect;
    }
    return {evenDimension(w), evenDimension(h)};
}

StreamSize fitStreamInto(StreamSize size, double maxW, double maxH) {
    // A size that already fits comes back untouched, without rounding, so odd dimensions stay odd
    // and nothing is enlarged.
    if (double(size.width) <= maxW && double(size.height) <= maxH) return size;
    double aspect = double(size.width) / double(size.height);
    double s = maxW / aspect;
    double w, h;
    // For 3840x2160 into 1920x1200, s is 1080; the box is taller than that, so width decides and
    // the result is 1920x1080.
    if (maxH < s) {
        w = aspect * maxH;
        h = maxH;
    } else {
        w = maxW;
        h = s;
    }
    return {evenDimension(w), evenDimension(h)};
}

namespace MirrorMessage {

nlohmann::json launch(int64_t requestId) {
    return {{"type", "LAUNCH"}, {"appId", kMirroringAppId}, {"requestId", requestId}};
}

nlohmann::json stop(const std::string& sessionId, int64_t requestId) {
    return {{"type", "STOP"}, {"sessionId", sessionId}, {"requestId", requestId}};
}

nlohmann::json getCapabilities(int64_t seqNum) { return {{"type", "GET_CAPABILITIES"}, {"seqNum", seqNum}}; }

nlohmann::json offerBody(const OfferStreams& st) {
    using nlohmann::json;
    // The video's index is its place in supportedStreams: 1 behind the audio entry, 0 when alone.
    // It must stay in step with the push order below.
    json video = {
        {"index", st.sound ? 1 : 0},
        {"type", "video_source"},
        {"codecName", "h264"},
        {"codecParameter", ""},
        {"rtpProfile", "cast"},
        {"rtpPayloadType", MirrorStream::kVideoPayloadType},
        {"ssrc", st.ssrc},
        {"targetDelay", st.delayMs},
        {"aesKey", hex(st.aesKey)},
        {"aesIvMask", hex(st.ivMask)},
        {"timeBase", "1/" + std::to_string(MirrorStream::kVideoClockRate)},
        {"receiverRtcpEventLog", true},
        {"channels", 1},
        {"maxFrameRate", std::to_string(st.fps * 1000) + "/1000"},
        {"maxBitRate", st.bitrate},
        {"resolutions", json::array({{{"width", st.size.width}, {"height", st.size.height}}})},
        {"profile", ""},
        {"level", ""},
        {"protection", ""},
        {"errorRecoveryMode", "castv2"},
        {"rtpExtensions", json::array({"adaptive_playout_delay"})},
    };
    json streams = json::array();
    if (st.sound) {
        streams.push_back({
            {"index", 0},
            {"type", "audio_source"},
            {"codecName", st.aac ? "aac" : "opus"},
            {"codecParameter", ""},
            {"rtpProfile", "cast"},
            {"rtpPayloadType", MirrorStream::kAudioPayloadType},
            {"ssrc", st.audioSsrc},
            {"targetDelay", st.delayMs},
            {"aesKey", hex(st.audioKey)},
            {"aesIvMask", hex(st.audioIvMask)},
            {"timeBase", "1/" + std::to_string(MirrorStream::kAudioClockRate)},
            {"channels", 2},
            {"bitRate", st.audioBitrate},
            {"receiverRtcpEventLog", true},
            {"rtpExtensions", json::array({"adaptive_playout_delay"})},
        });
    }
    streams.push_back(std::move(video));
    return {{"castMode", "mirroring"}, {"receiverGetStatus", true}, {"supportedStreams", std::move(streams)}};
}

nlohmann::json offer(int64_t seqNum, const OfferStreams& streams) {
    return {{"type", "OFFER"}, {"seqNum", seqNum}, {"offer", offerBody(streams)}};
}

}  // namespace MirrorMessage
}  // namespace mira
