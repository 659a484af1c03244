#pragma once
// Settings of one mirroring session that come from the process environment.
#include <cstdint>

namespace mira::MirrorEnvironment {

// "MIRAVELLON_OPUS_MS" as a whole number of milliseconds; 10 when absent, unreadable, or a
// duration that Opus cannot encode (it takes 2.5, 5, 10, 20, 40 and 60 ms frames).
int64_t audioFrameMs(const char* value);
// "MIRAVELLON_AUDIO_CODEC" exactly "aac" (lower case) selects AAC; anything else Opus.
bool aacCodec(const char* value);
// "MIRAVELLON_AAC_ADTS" present, with any value, even empty.
inline bool adts(const char* value) { return value != nullptr; }

}  // namespace mira::MirrorEnvironment
