/*
 * Byte, frame-rate and time conversions that keep no state of their own. A MediaClock is filled
 * once from a pair of clock readings; ntp() and rtp() then measure from that same start, so both
 * stamps of one host time describe the same instant.
 */
#include "Support/Util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "Platform/Runtime/Json.h"

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/NumberText.h"

namespace mira {

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// Splits a text at each "/" and keeps the pieces that parse: "30000/1001" gives about 29.97, "25"
// gives 25. No numbers, more than two, or a zero divisor give nothing.
std::optional<double> parseRate(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    std::vector<double> numbers;
    size_t start = 0;
    // "<=" also visits the empty piece after a final slash; start then passes the size and the
    // loop ends.
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        std::string piece = text.substr(start, slash - start);
        if (auto v = parseDecimal(piece)) numbers.push_back(*v);
        start = slash + 1;
    }
    if (numbers.size() == 1) return numbers[0];
    if (numbers.size() == 2 && numbers[1] != 0) return numbers[0] / numbers[1];
    return std::nullopt;
}

MediaClock MediaClock::now() {
    double host = Dispatch::now();
    return at(host, Dispatch::wallNow());
}

MediaClock MediaClock::at(double hostNow, double wallNow) {
    MediaClock c;
    c.hostStart = hostNow;
    // Moves the wall time from the 1970 epoch to NTP's 1900 epoch.
    c.ntpStart = wallNow + 2208988800.0;
    c.rtpBase = 0;
    return c;
}

uint64_t MediaClock::ntp(double t) const {
    double x = ntpStart + (t - hostStart);
    double seconds = std::floor(x);
    // The fraction counts units of 1/2^32 second, so half a second becomes 0x80000000. The whole
    // seconds fill the upper 32 bits.
    uint64_t fraction = uint64_t((x - seconds) * 4294967296.0);
    return (uint64_t(seconds) << 32) | fraction;
}

uint32_t MediaClock::rtp(double t, double rate) const {
    double ticks = std::round((t - hostStart) * rate);  // std::round rounds halves away from zero
    // Going through int64_t lets times before hostStart wrap: 0.01 s early at 90000 Hz is -900
    // ticks, which becomes 4294966396.
    return rtpBase + uint32_t(int64_t(ticks));
}

}  // namespace mira
