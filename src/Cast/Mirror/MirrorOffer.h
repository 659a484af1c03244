#pragma once
// The messages a mirroring session sends to the TV, and the stream size it offers.
#include <array>
#include <cstdint>
#include <string>

#include "Platform/Runtime/Json.h"

namespace mira {

// The TV's screen-mirroring receiver application.
inline constexpr const char* kMirroringAppId = "0F5096E8";

using StreamKey = std::array<uint8_t, 16>;

// The two streams of a mirroring cast, as offered and as sent.
namespace MirrorStream {
inline constexpr uint8_t kVideoPayloadType = 96;
inline constexpr uint8_t kAudioPayloadType = 127;
inline constexpr int kVideoClockRate = 90000;  // RTP ticks per second
inline constexpr int kAudioClockRate = 48000;
// Sender SSRCs are drawn from these ranges, apart so the two never meet.
inline constexpr uint32_t kVideoSsrcLow = 50001, kVideoSsrcHigh = 100000;
inline constexpr uint32_t kAudioSsrcLow = 1, kAudioSsrcHigh = 50000;
}  // namespace MirrorStream

struct StreamSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const StreamSize&) const = default;
};

// The stream size for a source of the given aspect fitted to a 16:9 box maxHeight lines tall.
StreamSize fitStreamToAspect(int64_t maxHeight, double aspect);
// Shrinks width × height, keeping its shape, until it fits maxW × maxH (both > 0).
StreamSize fitStreamInto(StreamSize size, double maxW, double maxH);

// What the OFFER describes.
struct OfferStreams {
    bool sound = false;  // an audio stream is offered
    int64_t delayMs = 150;
    // video
    uint32_t ssrc = 0;
    StreamKey aesKey{};
    StreamKey ivMask{};
    int64_t fps = 60;
    int64_t bitrate = 12'000'000;
    StreamSize size{1920, 1080};
    // audio
    uint32_t audioSsrc = 0;
    StreamKey audioKey{};
    StreamKey audioIvMask{};
    bool aac = false;
    int64_t audioBitrate = 128000;
};

namespace MirrorMessage {
nlohmann::json launch(int64_t requestId);
nlohmann::json stop(const std::string& sessionId, int64_t requestId);
nlohmann::json getCapabilities(int64_t seqNum);
nlohmann::json offer(int64_t seqNum, const OfferStreams& streams);
// The "offer" object alone.
nlohmann::json offerBody(const OfferStreams& streams);
}  // namespace MirrorMessage

}  // namespace mira
