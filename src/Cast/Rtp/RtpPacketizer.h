#pragma once
// Cast media packets: RTP header, Cast packet header and the per-frame IV. Pure byte code.
//
// A frame is kept as one buffer with its packets back to back; packet i starts at i * 1400,
// every packet but the last is exactly 1400 bytes. One allocation per frame, none per packet.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "Support/Util.h"

namespace mira {
class AesCtr;
}

namespace mira::rtp {

using Key = std::array<uint8_t, 16>;

constexpr size_t kMaxPacket = 1400;
constexpr size_t kRtpHeader = 12;
constexpr size_t kHeader = 19;  // RTP header + Cast packet header
constexpr size_t kMaxPayload = kMaxPacket - kHeader;  // 1381
constexpr size_t kMaxPackets = 65536;  // packet ids are 16 bits
constexpr uint8_t kKeyFlags = 0xC0;
constexpr uint8_t kDeltaFlags = 0x40;

// ivMask with the frame id's low 32 bits XORed, big-endian, into bytes 8-11.
Key frameIv(const Key& ivMask, int64_t frameId);

// Number of packets for a frame of `bytes` (an empty frame still needs one).
inline size_t packetCount(size_t bytes) { return bytes == 0 ? 1 : (bytes + kMaxPayload - 1) / kMaxPayload; }

struct FrameInfo {
    int64_t frameId = 0;
    bool keyframe = false;
    uint32_t rtpTimestamp = 0;
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
};

// Fills `buffer` (resized, its capacity reused) with every packet of the frame: headers with
// sequence number 0, payload encrypted with the frame's IV straight into place.
// Returns the number of packets. Precondition: packetCount(frame.size()) <= kMaxPackets.
size_t packetize(Bytes& buffer, std::span<const uint8_t> frame, const FrameInfo& info, AesCtr& cipher,
                 const Key& ivMask);

// Packet i of a frame buffer holding `count` packets.
inline std::span<uint8_t> packetAt(Bytes& buffer, size_t i) {
    size_t start = i * kMaxPacket;
    return {buffer.data() + start, std::min(kMaxPacket, buffer.size() - start)};
}

inline void stampSequence(std::span<uint8_t> packet, uint16_t seq) {
    packet[2] = uint8_t(seq >> 8);
    packet[3] = uint8_t(seq);
}

// A media packet as read back by a receiver.
struct Packet {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t ssrc = 0;
    uint8_t flags = 0;
    uint8_t frameId = 0;
    uint16_t packetId = 0;
    uint16_t maxPacketId = 0;
    uint8_t referenceId = 0;
    std::span<const uint8_t> payload;

    bool keyframe() const { return flags & 0x80; }
};

// Reads a media packet; nothing when it is too short, not version 2, or an RTCP packet.
std::optional<Packet> parsePacket(std::span<const uint8_t> datagram);

}  // namespace mira::rtp
