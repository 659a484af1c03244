// The TV's messages to a media session: RECEIVER_STATUS and MEDIA_STATUS, whatever JSON the TV
// sends, and a CastMessage record read from the wire.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "Cast/Channel/CastMessage.h"
#include "Cast/MediaPlayer/MediaMessages.h"
#include "Platform/Runtime/JsonText.h"

namespace {
void read(const nlohmann::json& payload) {
    mira::MediaMessages::typeOf(payload);
    mira::MediaMessages::readReceiverStatus(payload);
    auto m = mira::MediaMessages::readMediaStatus(payload);
    if (m) {
        if (m->duration && !(*m->duration > 0 && std::isfinite(*m->duration))) __builtin_trap();
        if (m->currentTime && !std::isfinite(*m->currentTime)) __builtin_trap();
        // What the session does with a report: a position and a restart point stay usable.
        double t = m->currentTime.value_or(0), d = m->duration.value_or(0);
        double p = mira::restartPosition(t, d);
        if (p < 0 || (d > 0 && p > d) || std::isnan(mira::extrapolatedPosition(t, 1.0, true, d))) __builtin_trap();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto payload = mira::JsonText::parse(text, mira::CastFrameReader::maxRecordLength)) read(*payload);
    if (auto message = mira::CastMessage::decode(std::span<const uint8_t>(data, size)))
        if (auto json = message->json()) read(*json);
    return 0;
}
