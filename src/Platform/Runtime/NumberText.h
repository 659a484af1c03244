#pragma once
// Numbers as text, the same under every locale: a point before the decimals, no grouping.
// The application's toolkit sets the process locale from the environment, after which printf
// and strtod would write and read "8,0" under a German locale; texts that are sent, parsed,
// logged or shown go through these instead.
#include <optional>
#include <string>
#include <string_view>

namespace mira {

// printf-style formatting with the C locale's numbers, whatever the process locale is.
std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The whole text as one decimal number ("8.5", "-3", "1e1", "+2"); absent for anything else,
// leading or trailing blanks and a decimal comma included.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace mira
