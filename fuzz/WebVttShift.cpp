// Feeds arbitrary text and offsets to the WebVTT re-timing and the time reader and writer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Media/SubtitleStore.h"

using namespace mira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    double offset = 60;
    if (size >= sizeof offset) {
        std::memcpy(&offset, data, sizeof offset);  // any bits: negative, huge, NaN, infinite
        data += sizeof offset;
        size -= sizeof offset;
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string out = SubtitleStore::shiftText(text, offset);
    // Only line ends change and lines go; nothing is invented out of nothing.
    if (text.find(" --> ") == std::string_view::npos && out.size() > text.size()) std::abort();

    if (auto t = SubtitleStore::parse(text)) {
        if (!std::isfinite(*t)) std::abort();
        SubtitleStore::format(*t);
    }
    // Times within any media's length read back as they were written.
    if (std::isfinite(offset) && offset >= 0 && offset < 1e9) {
        std::string once = SubtitleStore::format(offset);
        auto back = SubtitleStore::parse(once);
        if (!back || SubtitleStore::format(*back) != once) std::abort();
    }
    return 0;
}
