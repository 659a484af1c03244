/*
 * Reads and writes RTCP packets in network byte order. Parsing walks a datagram packet by packet,
 * checks each length against the bytes that are left, and hands decoded structs to a visitor while
 * the walk is still running. The builders append to the caller's buffer, so several calls in a row
 * form one compound datagram. Loss fields are not decoded during the walk: the feedback struct
 * keeps a view of its body and reads them on request.
 */
#include "Cast/Rtp/Rtcp.h"

namespace mira::rtcp {

namespace {
uint32_t be24(std::span<const uint8_t> b, size_t i) { return uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2]; }

// `bodyBytes` must be a multiple of four, since the division drops a remainder. A 24-byte body
// gives 6: seven words with the header, minus one.
void appendHeader(Bytes& out, uint8_t countOrFormat, uint8_t type, size_t bodyBytes) {
    out.push_back(uint8_t(0x80 | (countOrFormat & 0x1F)));
    out.push_back(type);
    appendBE16(out, uint16_t(bodyBytes / 4));  // length in words, minus one (the header's own word)
}
}  // namespace

// The declared number comes from the wire, so it is capped by the whole 4-byte fields after the
// first 16 bytes: a 27-byte body holds (27 - 16) / 4 = 2.
size_t CastFeedback::lossCount() const {
    size_t fit = body.size() >= 16 ? (body.size() - 16) / 4 : 0;
    return std::min<size_t>(declaredLosses, fit);
}

// Has no bounds check of its own: `i` must be below lossCount().
Loss CastFeedback::loss(size_t i) const {
    size_t at = 16 + 4 * i;
    return Loss{body[at], be16(body, at + 1), body[at + 3]};
}

void parse(std::span<const uint8_t> d, Visitor& v) {
    size_t at = 0;
    // `at` never passes d.size(), because a length is checked before it is added, so this unsigned
    // subtraction cannot wrap.
    while (d.size() - at >= 4) {
        if ((d[at] >> 6) != 2) return;
        size_t length = (size_t(be16(d, at + 2)) + 1) * 4;
        if (length > d.size() - at) return;
        uint8_t count = d[at] & 0x1F;
        uint8_t type = d[at + 1];
        auto body = d.subspan(at + 4, length - 4);
        // Advances before the body is looked at, so a packet that is skipped below still moves the
        // walk on.
        at += length;

        if (type == kSenderReport && body.size() >= 24) {
            SenderReport sr;
            sr.ssrc = be32(body, 0);
            sr.ntp = uint64_t(be32(body, 4)) << 32 | be32(body, 8);
            sr.rtpTime = be32(body, 12);
            sr.packetCount = be32(body, 16);
            sr.octetCount = be32(body, 20);
            v.senderReport(sr);
        } else if (type == kReceiverReport && body.size() >= 4) {
            uint32_t reporter = be32(body, 0);
            // Stops at the first block that does not fit, whatever the header's count says: a
            // 28-byte body holds exactly one, 4 + 24.
            for (size_t k = 0; k < count && 4 + 24 * (k + 1) <= body.size(); ++k) {
                size_t b = 4 + 24 * k;
                ReportBlock rb;
                rb.ssrc = be32(body, b);
                rb.fractionLost = body[b + 4];
                rb.cumulativeLost = be24(body, b + 5);
                rb.highestSeq = be32(body, b + 8);
                rb.jitter = be32(body, b + 12);
                rb.lsr = be32(body, b + 16);
                rb.dlsr = be32(body, b + 20);
                v.receiverReport(reporter, rb);
            }
        } else if (type == kPayloadFeedback && body.size() >= 8) {
            // In feedback packets the header's five count bits carry the format instead.
            if (count == kPictureLossFormat) {
                v.pictureLoss(be32(body, 0), be32(body, 4));
            } else if (count == kCastFeedbackFormat && body.size() >= 16 && body[8] == 'C' && body[9] == 'A' &&
                       body[10] == 'S' && body[11] == 'T') {
                CastFeedback fb;
                fb.senderSsrc = be32(body, 0);
                fb.mediaSsrc = be32(body, 4);
                fb.checkpoint = body[12];
                fb.declaredLosses = body[13];
                fb.targetDelayMs = be16(body, 14);
                // A view into the datagram, not a copy: it is valid only as long as the datagram's
                // bytes are.
                fb.body = body;
                v.castFeedback(fb);
            }
        }
    }
}

void appendSenderReport(Bytes& out, const SenderReport& sr) {
    appendHeader(out, 0, kSenderReport, 24);
    appendBE32(out, sr.ssrc);
    appendBE32(out, uint32_t(sr.ntp >> 32));
    appendBE32(out, uint32_t(sr.ntp));
    appendBE32(out, sr.rtpTime);
    appendBE32(out, sr.packetCount);
    appendBE32(out, sr.octetCount);
}

void appendReceiverReport(Bytes& out, uint32_t reporterSsrc, std::span<const ReportBlock> blocks) {
    // The header has five bits for the count, so blocks past the 31st are left out.
    size_t n = std::min<size_t>(blocks.size(), 31);
    appendHeader(out, uint8_t(n), kReceiverReport, 4 + 24 * n);
    appendBE32(out, reporterSsrc);
    for (size_t k = 0; k < n; ++k) {
        const ReportBlock& b = blocks[k];
        appendBE32(out, b.ssrc);
        // Both values share one word: fraction 0x10 and cumulative 5 become 0x10000005. The mask
        // keeps a larger total out of the fraction's byte.
        appendBE32(out, uint32_t(b.fractionLost) << 24 | (b.cumulativeLost & 0xFFFFFF));
        appendBE32(out, b.highestSeq);
        appendBE32(out, b.jitter);
        appendBE32(out, b.lsr);
        appendBE32(out, b.dlsr);
    }
}

void appendPictureLoss(Bytes& out, uint32_t senderSsrc, uint32_t mediaSsrc) {
    appendHeader(out, kPictureLossFormat, kPayloadFeedback, 8);
    appendBE32(out, senderSsrc);
    appendBE32(out, mediaSsrc);
}

void appendCastFeedback(Bytes& out, uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t checkpoint,
                        uint16_t targetDelayMs, std::span<const Loss> losses) {
    // The count travels in one byte, so losses past the 255th are left out.
    size_t n = std::min<size_t>(losses.size(), 255);
    appendHeader(out, kCastFeedbackFormat, kPayloadFeedback, 16 + 4 * n);
    appendBE32(out, senderSsrc);
    appendBE32(out, mediaSsrc);
    out.insert(out.end(), {'C', 'A', 'S', 'T'});
    out.push_back(checkpoint);
    out.push_back(uint8_t(n));
    appendBE16(out, targetDelayMs);
    for (size_t k = 0; k < n; ++k) {
        out.push_back(losses[k].frameId);
        appendBE16(out, losses[k].packetId);
        out.push_back(losses[k].mask);
    }
}

}  // namespace mira::rtcp
