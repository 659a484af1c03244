/*
 * Cuts an encoded frame into encrypted Cast packets laid out back to back, and reads such packets
 * again on the receiving side. The cipher is restarted once per frame with an IV derived from the
 * frame id, then runs through the payloads in packet order. Sequence numbers stay zero here and
 * are stamped at each transmission, so a resend needs no new encryption.
 */
#include "Cast/Rtp/RtpPacketizer.h"

#include <cstring>

#include "Platform/Net/AesCtr.h"

namespace mira::rtp {

Key frameIv(const Key& ivMask, int64_t frameId) {
    Key iv = ivMask;
    uint32_t id = uint32_t(uint64_t(frameId));
    iv[8] ^= uint8_t(id >> 24);
    iv[9] ^= uint8_t(id >> 16);
    iv[10] ^= uint8_t(id >> 8);
    iv[11] ^= uint8_t(id);
    return iv;
}

size_t packetize(Bytes& buffer, std::span<const uint8_t> frame, const FrameInfo& info, AesCtr& cipher,
                 const Key& ivMask) {
    // A 3000-byte frame gives 3 packets with payloads of 1381, 1381 and 238 bytes, in a buffer of
    // 3 * 19 + 3000 = 3057.
    const size_t n = packetCount(frame.size());
    buffer.resize(n * kHeader + frame.size());
    cipher.start(frameIv(ivMask, info.frameId));
    const uint8_t frameId8 = uint8_t(info.frameId);
    // A key frame refers to itself, any other frame to the one before it.
    const uint8_t reference = uint8_t(info.keyframe ? info.frameId : info.frameId - 1);
    uint8_t* p = buffer.data();
    for (size_t i = 0; i < n; ++i) {
        size_t payload = std::min(kMaxPayload, frame.size() - i * kMaxPayload);
        p[0] = 0x80;
        // The marker bit is set on the frame's last packet only.
        p[1] = uint8_t((i + 1 == n ? 0x80 : 0) | (info.payloadType & 0x7F));
        p[2] = p[3] = 0;
        p[4] = uint8_t(info.rtpTimestamp >> 24);
        p[5] = uint8_t(info.rtpTimestamp >> 16);
        p[6] = uint8_t(info.rtpTimestamp >> 8);
        p[7] = uint8_t(info.rtpTimestamp);
        p[8] = uint8_t(info.ssrc >> 24);
        p[9] = uint8_t(info.ssrc >> 16);
        p[10] = uint8_t(info.ssrc >> 8);
        p[11] = uint8_t(info.ssrc);
        p[12] = info.keyframe ? kKeyFlags : kDeltaFlags;
        p[13] = frameId8;
        p[14] = uint8_t(i >> 8);
        p[15] = uint8_t(i);
        p[16] = uint8_t((n - 1) >> 8);
        p[17] = uint8_t(n - 1);
        p[18] = reference;
        // The key stream runs on across packets: each packet's payload is the next slice.
        if (payload) cipher.apply(frame.data() + i * kMaxPayload, p + kHeader, payload);
        p += kHeader + payload;
    }
    return n;
}

std::optional<Packet> parsePacket(std::span<const uint8_t> d) {
    if (d.size() < kHeader || (d[0] >> 6) != 2) return std::nullopt;
    // The byte still includes the marker bit, so media with payload types 72 to 78 and the marker
    // set is turned away too.
    if (d[1] >= 200 && d[1] <= 206) return std::nullopt;  // RTCP shares the port
    Packet p;
    p.marker = d[1] & 0x80;
    p.payloadType = d[1] & 0x7F;
    p.seq = be16(d, 2);
    p.rtpTimestamp = be32(d, 4);
    p.ssrc = be32(d, 8);
    p.flags = d[12];
    p.frameId = d[13];
    p.packetId = be16(d, 14);
    p.maxPacketId = be16(d, 16);
    p.referenceId = d[18];
    p.payload = d.subspan(kHeader);
    return p;
}

}  // namespace mira::rtp
