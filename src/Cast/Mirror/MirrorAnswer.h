#pragma once
// Reading the TV's ANSWER: which streams it accepted, where to send them, and the limits it sets.
#include <cstdint>
#include <optional>
#include <string>

#include "Cast/Mirror/MirrorOffer.h"
#include "Platform/Runtime/Json.h"

namespace mira {

// The stream as offered, before the ANSWER lowers it.
struct StreamLimits {
    bool soundOffered = false;
    StreamSize size{1920, 1080};
    int64_t fps = 60;
    int64_t bitrate = 12'000'000;
};

struct MirrorAnswer {
    uint16_t udpPort = 0;
    uint32_t videoReceiverSsrc = 0;
    std::optional<uint32_t> audioReceiverSsrc;  // absent: the TV did not take the sound
    bool audioRefused = false;                  // sound was offered and not accepted
    StreamSize size;
    int64_t fps = 0;
    int64_t bitrate = 0;
    bool tvStatedSize = false;     // the TV told its screen height
    std::string screenFitLog;      // set when the TV's screen made the stream smaller
};

// The "answer" object of an ANSWER whose result is "ok". Absent when the TV sent an unusable
// answer: missing or ill-typed keys, the video stream not accepted, or numbers out of range.
std::optional<MirrorAnswer> readMirrorAnswer(const nlohmann::json& answer, const StreamLimits& offered);

}  // namespace mira
