#pragma once
// Parsing JSON text that came from outside the program (a TV, the network, the settings file):
// bounded in size and in nesting, so a hostile text can neither exhaust memory nor make a later
// recursive walk (copy, dump) run out of stack.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/Error.h"

namespace mira::JsonText {

// Arrays and objects nested deeper than this are refused. Real messages nest a few levels.
inline constexpr int kMaxDepth = 64;

inline constexpr const char* kDomain = "JsonText";
enum Failure : int { tooLarge = 1, tooDeep = 2, notJson = 3, notObject = 4 };

// The parsed value, or an error when `text` is longer than maxBytes, nests deeper than
// kMaxDepth or is not JSON; its message says which, in words for the log.
Result<nlohmann::json> parse(std::string_view text, size_t maxBytes);
// The same, and an error as well when the top level is not an object.
Result<nlohmann::json> parseObject(std::string_view text, size_t maxBytes);

}  // namespace mira::JsonText
