// Feeds arbitrary datagrams to the RTCP parser and to a sender's RTCP reactions.
#include <cstddef>
#include <cstdint>

#include "Cast/Rtp/Rtcp.h"
#include "Cast/Rtp/RtpSenderCore.h"

using namespace mira;

namespace {
struct Touch : rtcp::Visitor {
    uint64_t sum = 0;
    void senderReport(const rtcp::SenderReport& s) override { sum += s.ntp + s.rtpTime + s.octetCount; }
    void receiverReport(uint32_t r, const rtcp::ReportBlock& b) override { sum += r + b.lsr + b.dlsr + b.cumulativeLost; }
    void pictureLoss(uint32_t s, uint32_t m) override { sum += s ^ m; }
    void castFeedback(const rtcp::CastFeedback& f) override {
        for (size_t i = 0; i < f.lossCount(); ++i) sum += f.loss(i).packetId;
        sum += f.body.size();
    }
};
struct Null : RtpOutput {
    void transmit(std::span<const uint8_t> d) override { sink += d.size(); }
    void pace() override {}
    size_t sink = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> d(data, size);
    Touch t;
    rtcp::parse(d, t);

    // The sender's bookkeeping on the same bytes, with frames in flight whose ids its 8-bit
    // fields can name, and its media SSRC taken from the input where there is one.
    RtpStreamConfig c;
    c.label = "fuzz";
    c.ssrc = size >= 12 ? be32(d, 8) : 1;
    c.maxUnacked = 100;
    c.clock = {100, 3e9, 0};
    Null out;
    RtpSenderCore core(c, out, 100, 0);
    static const Bytes frame(5000, 0x11);
    for (int i = 0; i < 5; ++i) core.sendFrame(frame, i == 0, 0, 100);
    core.handleRtcp(d, 100.5);
    core.handleRtcp(d, 100.6);
    core.tick(101);
    return 0;
}
