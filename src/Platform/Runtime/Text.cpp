#include "Platform/Runtime/Text.h"

namespace mira {

namespace {
constexpr std::string_view kEllipsis = "\u2026";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

size_t Text::cutPoint(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t at = maxBytes;
    // A UTF-8 sequence has at most three continuation bytes; invalid text is cut where it stands.
    for (int back = 0; back < 3 && at > 0 && continuation(text[at]); ++back) --at;
    return continuation(text[at]) ? maxBytes : at;
}

std::string Text::cut(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    if (maxBytes < kEllipsis.size()) return std::string(text.substr(0, cutPoint(text, maxBytes)));
    std::string out(text.substr(0, cutPoint(text, maxBytes - kEllipsis.size())));
    out += kEllipsis;
    return out;
}

}  // namespace mira
