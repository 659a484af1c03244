#pragma once
// Readers of whole and decimal numbers in text and JSON, shared by the mirroring session and the
// command-line caster.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Runtime/JsonFwd.h"

namespace mira {

// An optional "+" or "-" followed by one or more digits and nothing else, within int64.
std::optional<int64_t> wholeNumber(std::string_view text);
// What the standard decimal floating-point reading accepts (the whole text must be used).
std::optional<double> decimalNumber(std::string_view text);

// A JSON number with no fractional part that fits int64 (5 and 5.0 both give 5).
std::optional<int64_t> jsonWholeNumber(const nlohmann::json& value);

}  // namespace mira
