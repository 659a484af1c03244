/*
 * Turns raw environment strings, null when unset, into audio settings; a value that cannot be used
 * falls back to a default, never an error.
 */
#include "Cast/MirrorConfig.h"

#include <cstring>

#include "Cast/MirrorNumbers.h"

namespace mira::MirrorEnvironment {

int64_t audioFrameMs(const char* value) {
    if (!value) return 10;
    auto ms = wholeNumber(value);
    if (!ms) return 10;
    switch (*ms) {
    case 5: case 10: case 20: case 40: case 60: return *ms;
    default: return 10;
    }
}

bool aacCodec(const char* value) { return value && std::strcmp(value, "aac") == 0; }

}  // namespace mira::MirrorEnvironment
