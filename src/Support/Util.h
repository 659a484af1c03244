#pragma once
// The program's one logger, big-endian byte helpers, frame-rate parsing and the media clock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Bytes.h"
#include "Platform/Runtime/JsonFwd.h"
#include "Platform/Runtime/Log.h"

namespace mira {

// Big-endian 32-bit read at byte i. Callers check i + 4 <= size first.
inline uint32_t be32(std::span<const uint8_t> b, size_t i) {
    return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | uint32_t(b[i + 3]);
}
inline uint16_t be16(std::span<const uint8_t> b, size_t i) { return uint16_t(b[i] << 8 | b[i + 1]); }
inline void appendBE32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void appendBE16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// Lower-case hex, two digits per byte, no separators.
std::string hex(std::span<const uint8_t> bytes);

// A frame rate given as a JSON number or as a text such as "30000/1001".
std::optional<double> parseRate(const nlohmann::json* value);

// Pairs the host clock with NTP wall-clock time and an RTP base for one stream.
struct MediaClock {
    double hostStart = 0;  // host-clock seconds at the stream's start
    double ntpStart = 0;   // wall-clock seconds since 1900 at that moment
    uint32_t rtpBase = 0;  // RTP time stamp at hostStart

    // Reads the host clock, then the wall clock (both through Dispatch).
    static MediaClock now();
    // The same from a host time and the wall time of that moment.
    static MediaClock at(double hostNow, double wallNow);
    // 64-bit NTP time stamp of host time t.
    uint64_t ntp(double t) const;
    // RTP time of host time t at the given clock rate (rounded, halves away from zero, low 32 bits).
    uint32_t rtp(double t, double rate) const;

    bool operator==(const MediaClock&) const = default;
};

}  // namespace mira
