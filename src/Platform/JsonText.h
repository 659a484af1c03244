#pragma once
// Parsing JSON text that came from outside the program (a TV, the network, the settings file):
// bounded in size and in nesting, so a hostile text can neither exhaust memory nor make a later
// recursive walk (copy, dump) run out of stack.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mira::JsonText {

// Arrays and objects nested deeper than this are refused. Real messages nest a few levels.
inline constexpr int kMaxDepth = 64;

// The parsed value; absent when `text` is longer than maxBytes, nests deeper than kMaxDepth or
// is not JSON. `why`, when given, then says which, in words for the log.
std::optional<nlohmann::json> parse(std::string_view text, size_t maxBytes, std::string* why = nullptr);
// The same, and absent as well when the top level is not an object.
std::optional<nlohmann::json> parseObject(std::string_view text, size_t maxBytes, std::string* why = nullptr);

}  // namespace mira::JsonText
