/*
 * Checks how an encoded frame is cut into encrypted RTP packets and read back. The local packetize
 * helper writes all packets of a frame into one buffer, then parses each through packetAt, so the
 * tests see header fields beside payloads that are still encrypted. One test joins those payloads
 * and decrypts them to get the frame back. Sequence numbers are left at 0 by packetizing and are
 * stamped in a separate step.
 */
#include <gtest/gtest.h>

#include "Cast/Rtp/RtpPacketizer.h"
#include "Platform/Net/AesCtr.h"

using namespace mira;

namespace {
constexpr rtp::Key kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr rtp::Key kMask{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

Bytes pattern(size_t n) {
    Bytes b(n);
    // i * 7 alone would repeat every 256 bytes; the added i / 251 breaks that, so byte 0 is 0 but
    // byte 256 is 1. Data moved by 256 bytes is then noticed.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
    return b;
}

struct Packetized {
    Bytes buffer;
    size_t count;
    std::vector<rtp::Packet> packets;
};

Packetized packetize(const Bytes& frame, const rtp::FrameInfo& info) {
    AesCtr cipher(kKey);
    Packetized p;
    p.count = rtp::packetize(p.buffer, frame, info, cipher, kMask);
    for (size_t i = 0; i < p.count; ++i) p.packets.push_back(*rtp::parsePacket(rtp::packetAt(p.buffer, i)));
    return p;
}
}  // namespace

TEST(RtpPacketizer, FrameIvXorsTheFrameIdIntoBytes8To11) {
    rtp::Key zero{};
    auto iv = rtp::frameIv(zero, 0x01020304);
    EXPECT_EQ(iv, (rtp::Key{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}));
    // Only the low 32 bits of the id count; the mask's other bytes stay.
    iv = rtp::frameIv(kMask, 0x1'0000'00FFll);
    // The bit above the low 32 is dropped, leaving 00 00 00 FF, so byte 11 is the one that
    // changes.
    EXPECT_EQ(iv, (rtp::Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB ^ 0xFF, 0xAC,
                            0xAD, 0xAE, 0xAF}));
}

TEST(RtpPacketizer, HeadersOfKeyDeltaAndEmptyFrames) {
    struct Case {
        size_t bytes;
        int64_t id;
        bool key;
        std::vector<size_t> payloads;
        uint8_t flags;
        uint8_t reference;
    } cases[] = {
        {3000, 5, true, {1381, 1381, 238}, 0xC0, 5},
        {0, 5, true, {0}, 0xC0, 5},
        {1381, 6, false, {1381}, 0x40, 5},
        {1382, 256, false, {1381, 1}, 0x40, 0xFF},
    };
    // A frame fills packets of 1381 bytes and the rest goes in the last: 3000 = 1381 + 1381 + 238.
    // An empty frame still takes one packet. A key frame refers to itself and has flag 0x80 set; a
    // delta frame refers to the one before it. Both references and ids are low bytes, so frame 256
    // goes out as 0 and refers to 0xFF.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto p = packetize(pattern(c.bytes), {c.id, c.key, 0x11223344, 0xAABBCCDD, 96});
        ASSERT_EQ(p.count, c.payloads.size());
        // Each packet adds 19 bytes: 12 of RTP header and 7 of Cast header.
        EXPECT_EQ(p.buffer.size(), c.bytes + 19 * p.count);
        for (size_t i = 0; i < p.count; ++i) {
            const rtp::Packet& k = p.packets[i];
            EXPECT_EQ(rtp::packetAt(p.buffer, i)[0], 0x80);
            EXPECT_EQ(k.payload.size(), c.payloads[i]);
            EXPECT_EQ(k.marker, i + 1 == p.count);
            EXPECT_EQ(k.payloadType, 96);
            EXPECT_EQ(k.seq, 0);
            EXPECT_EQ(k.rtpTimestamp, 0x11223344u);
            EXPECT_EQ(k.ssrc, 0xAABBCCDDu);
            EXPECT_EQ(k.flags, c.flags);
            EXPECT_EQ(k.frameId, uint8_t(c.id));
            EXPECT_EQ(k.packetId, i);
            EXPECT_EQ(k.maxPacketId, p.count - 1);
            EXPECT_EQ(k.referenceId, c.reference);
        }
    }
}

TEST(RtpPacketizer, LargeFrameDecryptsBackFromPacketsOfAtMost1400Bytes) {
    Bytes frame = pattern(100000);
    auto p = packetize(frame, {42, true, 0, 1, 127});
    ASSERT_EQ(p.count, 73u);  // ceil(100000 / 1381)
    Bytes joined;
    for (auto& k : p.packets) {
        EXPECT_LE(k.payload.size() + 19, 1400u);
        joined.insert(joined.end(), k.payload.begin(), k.payload.end());
    }
    EXPECT_NE(joined, frame);
    AesCtr cipher(kKey);
    // One pass with one IV decrypts all payloads joined together, so the cipher's counter must run
    // on from packet to packet within a frame and not restart at each.
    cipher.crypt(rtp::frameIv(kMask, 42), joined);
    EXPECT_EQ(joined, frame);
}

TEST(RtpPacketizer, SequenceStampAndReadBack) {
    auto p = packetize(pattern(10), {0, true, 0, 1, 96});
    rtp::stampSequence(rtp::packetAt(p.buffer, 0), 0xBEEF);
    EXPECT_EQ(rtp::parsePacket(rtp::packetAt(p.buffer, 0))->seq, 0xBEEF);
    // Too short, another version, or RTCP: not a media packet.
    Bytes shortPacket(18, 0x80), v1(19, 0x40), rtcpPacket(28, 0);
    // Long enough and version 2, so the type in the second byte is all that tells this sender
    // report from media.
    rtcpPacket[0] = 0x80;
    rtcpPacket[1] = 200;
    // 18 bytes is one short of the headers; v1 has the full 19, but its top two bits say version
    // 1.
    EXPECT_FALSE(rtp::parsePacket(shortPacket));
    EXPECT_FALSE(rtp::parsePacket(v1));
    EXPECT_FALSE(rtp::parsePacket(rtcpPacket));
}
