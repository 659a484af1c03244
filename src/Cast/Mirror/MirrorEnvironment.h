#pragma once
// Settings of a mirroring session that come from the process environment. Whoever builds a
// session's settings applies them; the settings themselves read nothing.
#include <cstdint>

#include "Cast/Mirror/MirrorSettings.h"

namespace mira::MirrorEnvironment {

// "MIRAVELLON_OPUS_MS" as a whole number of milliseconds; 10 when absent, unreadable, or a
// duration that Opus cannot encode (it takes 2.5, 5, 10, 20, 40 and 60 ms frames).
int64_t audioFrameMs(const char* value);
// "MIRAVELLON_AUDIO_CODEC" exactly "aac" (lower case) selects AAC; anything else Opus.
bool aacCodec(const char* value);
// "MIRAVELLON_AAC_ADTS" present, with any value, even empty.
inline bool adts(const char* value) { return value != nullptr; }

// Reads the three variables now and sets the audio frame length, codec and ADTS flag from them.
void applyTo(MirrorSettings& settings);

}  // namespace mira::MirrorEnvironment
