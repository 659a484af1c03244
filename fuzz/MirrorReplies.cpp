// The TV's replies to a mirroring session: RECEIVER_STATUS, launch refusals and the ANSWER,
// whatever JSON the TV sends.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "Cast/Channel/CastMessage.h"
#include "Cast/Channel/ReceiverReplies.h"
#include "Cast/Mirror/MirrorAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Parsed as the session parses what the TV sends.
    auto parsed = mira::CastMessage{"", "", "", text}.json();
    if (!parsed) return 0;
    const nlohmann::json& payload = *parsed;
    // A reason shown to the user quotes only a little of the TV's text.
    if (mira::answerRejection(payload, text).size() > 64 + mira::kMaxTvTextInMessage ||
        mira::launchRefusal(payload, "LAUNCH_ERROR").size() > 128 + mira::kMaxTvTextInMessage)
        __builtin_trap();
    mira::findMirroringApp(payload);
    const nlohmann::json& answer = payload.contains("answer") ? payload["answer"] : payload;
    for (bool sound : {false, true}) {
        auto a = mira::readMirrorAnswer(answer, {sound, {3840, 2160}, 60, 20'000'000});
        if (a && (a->size.width < 2 || a->size.height < 2 || a->size.width > 3840 || a->size.height > 2160 ||
                  a->fps < 1 || a->fps > 60 || a->bitrate < 1 || a->bitrate > 20'000'000 || a->udpPort == 0))
            __builtin_trap();  // the answer may only lower the stream, and to usable values
    }
    return 0;
}
