// The TV's replies to a mirroring session: RECEIVER_STATUS, launch refusals and the ANSWER,
// whatever JSON the TV sends.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "Cast/MirrorAnswer.h"
#include "Cast/MirrorControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json payload = nlohmann::json::parse(text, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) return 0;
    mira::findMirroringApp(payload);
    mira::launchRefusal(payload, "LAUNCH_ERROR");
    mira::answerRejection(payload, text);
    const nlohmann::json& answer = payload.contains("answer") ? payload["answer"] : payload;
    for (bool sound : {false, true}) {
        auto a = mira::readMirrorAnswer(answer, {sound, {3840, 2160}, 60, 20'000'000});
        if (a && (a->size.width < 2 || a->size.height < 2 || a->size.width > 3840 || a->size.height > 2160 ||
                  a->fps < 1 || a->fps > 60 || a->bitrate < 1 || a->bitrate > 20'000'000 || a->udpPort == 0))
            __builtin_trap();  // the answer may only lower the stream, and to usable values
    }
    return 0;
}
