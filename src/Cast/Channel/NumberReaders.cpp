/*
 * Reads numbers from text and JSON; an integer that does not fit int64 gives an absent result
 * instead of a clamped one. wholeNumber works through the digits itself, decimalNumber hands the
 * text to parseDecimal, and jsonWholeNumber chooses its checks by how the JSON library stored the
 * number.
 */
#include "Cast/Channel/NumberReaders.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "Platform/Runtime/Json.h"
#include "Platform/Runtime/NumberText.h"

namespace mira {

std::optional<int64_t> wholeNumber(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests value * 10 - digit before computing it, since signed overflow is undefined. With
        // value at -922337203685477580, digit 8 passes and gives INT64_MIN, while digit 9 is
        // refused.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus is out of
    // range.
    if (value == INT64_MIN) return std::nullopt;
    return -value;
}

std::optional<double> decimalNumber(std::string_view text) {
    return parseDecimal(text);
}

std::optional<int64_t> jsonWholeNumber(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            uint64_t u = value.get<uint64_t>();
            if (u > uint64_t(INT64_MAX)) return std::nullopt;
            return int64_t(u);
        }
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 is the first double above INT64_MAX.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return int64_t(d);
    }
    return std::nullopt;
}

}  // namespace mira
