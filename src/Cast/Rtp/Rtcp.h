#pragma once
// RTCP as the Cast streaming receiver speaks it: parsing of compound datagrams (receiver
// reports, picture-loss indications, Cast feedback, sender reports) and the builders of each.
// Pure byte code, no state.
#include <cstdint>
#include <span>
#include <vector>

#include "Support/Util.h"

namespace mira::rtcp {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kPayloadFeedback = 206;
constexpr uint8_t kPictureLossFormat = 1;
constexpr uint8_t kCastFeedbackFormat = 15;
constexpr uint16_t kWholeFrame = 0xFFFF;  // a loss field's packet id for "every packet"

struct SenderReport {
    uint32_t ssrc = 0;
    uint64_t ntp = 0;
    uint32_t rtpTime = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    uint32_t cumulativeLost = 0;  // 24 bits
    uint32_t highestSeq = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;   // middle 32 bits of the NTP time of the last sender report
    uint32_t dlsr = 0;  // delay since it, in 1/65536 s
};

struct Loss {
    uint8_t frameId = 0;  // low 8 bits
    uint16_t packetId = 0;
    uint8_t mask = 0;  // bit k: packet packetId + 1 + k lost too
};

struct CastFeedback {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    uint8_t checkpoint = 0;  // low 8 bits of the frame id
    uint8_t declaredLosses = 0;
    uint16_t targetDelayMs = 0;
    std::span<const uint8_t> body;  // the packet body, for debug lines

    // Loss fields that fit entirely in the body, at most the declared number.
    size_t lossCount() const;
    Loss loss(size_t i) const;
};

// Receives the parts of a datagram in order. Default: ignore.
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void senderReport(const SenderReport&) {}
    virtual void receiverReport(uint32_t /*reporterSsrc*/, const ReportBlock&) {}
    virtual void pictureLoss(uint32_t /*senderSsrc*/, uint32_t /*mediaSsrc*/) {}
    virtual void castFeedback(const CastFeedback&) {}
};

// Walks a compound datagram. A packet of another version ends the walk; so does one whose
// length runs past the datagram. Short bodies and unknown types are skipped.
void parse(std::span<const uint8_t> datagram, Visitor& visitor);

// Builders (appended to `out`).
void appendSenderReport(Bytes& out, const SenderReport& sr);
void appendReceiverReport(Bytes& out, uint32_t reporterSsrc, std::span<const ReportBlock> blocks);
void appendPictureLoss(Bytes& out, uint32_t senderSsrc, uint32_t mediaSsrc);
void appendCastFeedback(Bytes& out, uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t checkpoint,
                        uint16_t targetDelayMs, std::span<const Loss> losses);

// The middle 32 bits of a 64-bit NTP time stamp: what receiver reports echo as LSR.
inline uint32_t ntpMiddle(uint64_t ntp) { return uint32_t(ntp >> 16); }

}  // namespace mira::rtcp
