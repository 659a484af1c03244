#pragma once
// Cutting text that came from outside to a length a log line or a person can take.
#include <cstddef>
#include <string>
#include <string_view>

namespace mira::Text {

// The largest length <= maxBytes that does not split a UTF-8 sequence of `text`.
size_t cutPoint(std::string_view text, size_t maxBytes);
// `text` when it fits in maxBytes; else its start, cut at a character boundary, and "…", in
// maxBytes in all.
std::string cut(std::string_view text, size_t maxBytes);

}  // namespace mira::Text
