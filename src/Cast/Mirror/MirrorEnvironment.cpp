/*
 * Turns the text of three environment variables into a session's audio settings, with 10 ms frames
 * and Opus as the fallback for values it does not accept.
 */
#include "Cast/Mirror/MirrorEnvironment.h"

#include <cstdlib>
#include <cstring>

#include "Cast/Channel/NumberReaders.h"

namespace mira::MirrorEnvironment {

int64_t audioFrameMs(const char* value) {
    if (!value) return 10;
    auto ms = wholeNumber(value);
    if (!ms) return 10;
    switch (*ms) {
    // 2.5 has no case because the value is a whole number; 30 reaches the default and becomes 10.
    case 5: case 10: case 20: case 40: case 60: return *ms;
    default: return 10;
    }
}

bool aacCodec(const char* value) { return value && std::strcmp(value, "aac") == 0; }

void applyTo(MirrorSettings& settings) {
    settings.audioFrameMs = audioFrameMs(std::getenv("MIRAVELLON_OPUS_MS"));
    settings.audioCodec = aacCodec(std::getenv("MIRAVELLON_AUDIO_CODEC")) ? AudioEncoder::Codec::aac
                                                                          : AudioEncoder::Codec::opus;
    settings.audioADTS = adts(std::getenv("MIRAVELLON_AAC_ADTS"));
}

}  // namespace mira::MirrorEnvironment
