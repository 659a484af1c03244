/*
 * Checks writing and reading RTCP by passing packets from the append functions through the parser.
 * A visitor turns each callback into one line of text, so a whole datagram is compared as a list
 * of strings. Well-formed packets must come back in order with their values intact. Damaged ones
 * are mostly made by changing single bytes of good packets, and show whether the parser skips a
 * packet or stops there.
 */
#include <gtest/gtest.h>

#include "Cast/Rtp/Rtcp.h"

using namespace mira;

namespace {
// Writes what the parser hands out as one line per item.
struct Recorder : rtcp::Visitor {
    // Kept in callback order, so comparing the list also checks the order of the packets.
    std::vector<std::string> items;
    void senderReport(const rtcp::SenderReport& s) override {
        items.push_back("SR " + std::to_string(s.ssrc) + " " + std::to_string(s.ntp) + " " + std::to_string(s.rtpTime) +
                        " " + std::to_string(s.packetCount) + " " + std::to_string(s.octetCount));
    }
    // Called once for each report block, so a report with two blocks gives two lines with the same
    // reporter.
    void receiverReport(uint32_t reporter, const rtcp::ReportBlock& b) override {
        items.push_back("RR " + std::to_string(reporter) + " " + std::to_string(b.ssrc) + " " +
                        std::to_string(b.fractionLost) + " " + std::to_string(b.cumulativeLost) + " " +
                        std::to_string(b.lsr) + " " + std::to_string(b.dlsr));
    }
    void pictureLoss(uint32_t sender, uint32_t media) override {
        items.push_back("PLI " + std::to_string(sender) + " " + std::to_string(media));
    }
    void castFeedback(const rtcp::CastFeedback& f) override {
        std::string s = "CAST " + std::to_string(f.senderSsrc) + " " + std::to_string(f.mediaSsrc) + " ck" +
                        std::to_string(f.checkpoint) + " d" + std::to_string(f.targetDelayMs);
        for (size_t i = 0; i < f.lossCount(); ++i) {
            auto l = f.loss(i);
            s += " " + std::to_string(l.frameId) + "/" + std::to_string(l.packetId) + "/" + std::to_string(l.mask);
        }
        items.push_back(s);
    }
};

std::vector<std::string> parse(const Bytes& d) {
    Recorder r;
    rtcp::parse(d, r);
    return r.items;
}

Bytes pli(uint32_t s = 1, uint32_t m = 2) {
    Bytes b;
    rtcp::appendPictureLoss(b, s, m);
    return b;
}
Bytes feedback(std::vector<rtcp::Loss> losses = {}) {
    Bytes b;
    rtcp::appendCastFeedback(b, 7, 8, 0xFE, 400, losses);
    return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace

TEST(Rtcp, CompoundDatagramRoundTrips) {
    Bytes sr;
    rtcp::appendSenderReport(sr, {0x01020304, 0xB2D05E0040000000ull, 90000, 12, 3456});
    EXPECT_EQ(sr.size(), 28u);
    // The length field counts 32-bit words less one: 28 / 4 - 1 = 6. 0xC8 is packet type 200, the
    // sender report.
    EXPECT_EQ(Bytes(sr.begin(), sr.begin() + 4), (Bytes{0x80, 0xC8, 0x00, 0x06}));

    Bytes rr;
    rtcp::ReportBlock blocks[2];
    // Cumulative loss takes three bytes on the wire; 0x123456 has a different value in each, so a
    // wrong byte order wouldn't read back as 1193046. The recorder doesn't print the 77 and the 3.
    blocks[0] = {5, 9, 0x123456, 77, 3, 0xAABBCCDD, 65536};
    blocks[1] = {6, 0, 0, 0, 0, 1, 2};
    rtcp::appendReceiverReport(rr, 99, blocks);

    auto items = parse(join({sr, rr, pli(), feedback({{3, 4, 0x05}, {9, 0xFFFF, 0}})}));
    std::vector<std::string> expected = {
        "SR 16909060 " + std::to_string(0xB2D05E0040000000ull) + " 90000 12 3456",
        "RR 99 5 9 1193046 2864434397 65536",
        "RR 99 6 0 0 1 2",
        "PLI 1 2",
        "CAST 7 8 ck254 d400 3/4/5 9/65535/0",
    };
    EXPECT_EQ(items, expected);
}

TEST(Rtcp, MalformedPartsAreSkippedOrEndTheWalk) {
    Bytes wrongVersion = pli();
    // The top two bits hold the version: 0x41 says 1 where RTCP has 2.
    wrongVersion[0] = 0x41;
    Bytes pastEnd = pli();
    // Declares (9 + 1) * 4 = 40 bytes for a packet of 12.
    pastEnd[3] = 9;
    // The length is consistent with the 8 bytes present, so the parser can step over the packet,
    // but a picture loss needs two SSRCs, 8 bytes of body.
    Bytes shortPli = {0x81, 206, 0, 1, 0, 0, 0, 1};  // body of 4 bytes
    Bytes notCast = feedback();
    // The name CAST follows the 4-byte header and two SSRCs, so this replaces its last letter.
    notCast[12 + 3] = 'X';
    Bytes unknown = {0x80, 204, 0, 1, 1, 2, 3, 4};
    // Two loss fields declared, one present.
    Bytes cut = feedback({{1, 2, 3}});
    // Byte 17 is the loss count, right after the checkpoint byte.
    cut[17] = 2;
    // A receiver report claiming two blocks with room for one.
    Bytes rr;
    rtcp::ReportBlock block{5, 0, 0, 0, 0, 10, 20};
    rtcp::appendReceiverReport(rr, 99, std::span(&block, 1));
    // Version 2 with a block count of 2, while the length still covers a single block.
    rr[0] = 0x82;

    // An intact packet after the damaged one tells skipping from stopping: PLI 3 3 shows up only
    // if the walk went on.
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<std::string> items;
    } cases[] = {
        {"wrong version ends the walk", join({pli(1, 1), wrongVersion, pli(3, 3)}), {"PLI 1 1"}},
        {"length past the end ends the walk", join({pli(1, 1), pastEnd}), {"PLI 1 1"}},
        {"short body skipped", join({shortPli, pli(3, 3)}), {"PLI 3 3"}},
        {"feedback without CAST ignored", join({notCast, pli(3, 3)}), {"PLI 3 3"}},
        {"unknown type skipped", join({unknown, pli(3, 3)}), {"PLI 3 3"}},
        {"loss fields past the body", cut, {"CAST 7 8 ck254 d400 1/2/3"}},
        {"report blocks past the body", rr, {"RR 99 5 0 0 10 20"}},
        {"fewer than 4 bytes", Bytes{0x80, 206, 0}, {}},
        {"empty", Bytes{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.datagram), c.items) << c.name;
}
