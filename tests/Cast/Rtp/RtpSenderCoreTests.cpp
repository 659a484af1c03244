/*
 * Drives the RTP sender's logic without a socket or a real clock: the time is passed into each
 * call, and what the sender transmits is stored in a Wire that can parse it back. Tests send
 * frames, play the receiver by feeding RTCP bytes to handleRtcp, and call tick for the timed work.
 * The checkpoint, the newest acknowledged frame, links most of this: it limits what is resent,
 * makes room for new frames and ends a pending key frame request. The last test compares a sender
 * ticking regularly with one that follows nextTick.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Cast/Rtp/Rtcp.h"
#include "Cast/Rtp/RtpSenderCore.h"
#include "Platform/Net/AesCtr.h"

using namespace mira;

namespace {
constexpr uint32_t kSsrc = 60001;
constexpr double kT0 = 1000.0;

// Records what the core puts on the wire.
struct Wire : RtpOutput {
    std::vector<Bytes> sent;
    std::vector<size_t> pausesAfter;  // number of datagrams sent before each pause
    // Copied because the span doesn't own its bytes, and a packet can be sent again later under
    // another sequence number.
    void transmit(std::span<const uint8_t> d) override { sent.emplace_back(d.begin(), d.end()); }
    void pace() override { pausesAfter.push_back(sent.size()); }

    // RTCP datagrams fail to parse as media, so sender reports in between are left out.
    std::vector<rtp::Packet> media() const {
        std::vector<rtp::Packet> out;
        for (auto& d : sent)
            if (auto p = rtp::parsePacket(d)) out.push_back(*p);
        return out;
    }
    std::vector<rtcp::SenderReport> reports() const {
        struct V : rtcp::Visitor {
            std::vector<rtcp::SenderReport> got;
            void senderReport(const rtcp::SenderReport& s) override { got.push_back(s); }
        } v;
        for (auto& d : sent) rtcp::parse(d, v);
        return v.got;
    }
    // Only the datagrams go; pausesAfter keeps its entries.
    void clear() { sent.clear(); }
};

RtpStreamConfig videoConfig(int maxUnacked = 24) {
    RtpStreamConfig c;
    c.label = "video";
    c.ssrc = kSsrc;
    c.receiverSsrc = 777;
    c.aesKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    c.ivMask = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 121, 98, 219};
    c.payloadType = 96;
    // The clock starts ten seconds before kT0 and at a nonzero RTP offset, so leaving out either
    // one gives wrong times.
    c.clock = {kT0 - 10, 3'000'000'000.0, 1234};
    c.rtpRate = 90000;
    c.maxUnacked = maxUnacked;
    return c;
}

// Fills the payloads exactly, so each packet is a full 1400 bytes and the number of packets is the
// argument.
Bytes frameOf(size_t packets) { return Bytes(packets * rtp::kMaxPayload, 0x5A); }

Bytes feedback(uint8_t checkpoint, std::vector<rtcp::Loss> losses = {}, uint32_t media = kSsrc) {
    Bytes b;
    rtcp::appendCastFeedback(b, 777, media, checkpoint, 100, losses);
    return b;
}

Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Core : public ::testing::Test {
protected:
    Wire wire;
    // Takes a reference to wire, so wire has to be declared first. The 100 is the first sequence
    // number.
    RtpSenderCore core{videoConfig(), wire, kT0, 100};
    double now = kT0;

    // The first frame of each call is a key frame. All go out at the same time, as now doesn't
    // advance here.
    void sendFrames(int n, size_t packets = 10) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(core.sendFrame(frameOf(packets), i == 0, 0, now));
    }
    // Acknowledges every frame sent so far.
    void ackAll() { core.handleRtcp(feedback(uint8_t(core.nextFrameId() - 1)), now); }
    // (frame id byte, packet id) of each media packet on the wire since the last clear.
    std::vector<std::pair<int, int>> resent() const {
        std::vector<std::pair<int, int>> out;
        for (auto& p : wire.media()) out.emplace_back(p.frameId, p.packetId);
        return out;
    }
};
}  // namespace

TEST_F(Core, FirstFrameGoesOutAfterASenderReportWithPausesEvery64Packets) {
    // A second core on the same wire, started at 65534 so that the sequence number wraps after two
    // packets. The fixture's own core sends nothing in this test.
    RtpSenderCore c(videoConfig(), wire, kT0, 65534);
    ASSERT_TRUE(c.sendFrame(frameOf(130), true, 555, kT0));
    ASSERT_EQ(wire.sent.size(), 131u);
    ASSERT_EQ(wire.sent[0].size(), 28u);
    auto sr = wire.reports().at(0);
    MediaClock clock = videoConfig().clock;
    EXPECT_EQ(sr.ssrc, kSsrc);
    EXPECT_EQ(sr.ntp, clock.ntp(kT0));
    EXPECT_EQ(sr.rtpTime, clock.rtp(kT0, 90000));
    // Ten seconds on the 90 kHz clock is 900000 ticks, added to the offset of 1234.
    EXPECT_EQ(sr.rtpTime, 1234u + 900000u);
    EXPECT_EQ(sr.packetCount, 0u);

    auto media = wire.media();
    for (size_t i = 0; i < media.size(); ++i) EXPECT_EQ(media[i].seq, uint16_t(65534 + i));  // wraps to 0
    // The leading 1 is the sender report, which doesn't count toward the 64. The last 2 of the 130
    // packets bring no further pause.
    EXPECT_EQ(wire.pausesAfter, (std::vector<size_t>{1 + 64, 1 + 128}));

    auto s = c.stats();
    EXPECT_EQ(s.framesSent, 1);
    EXPECT_EQ(s.packetsSent, 130);
    // 1381 bytes of payload and 19 of headers for each packet.
    EXPECT_EQ(s.bytesSent, int64_t(130 * 1400));
    EXPECT_EQ(s.inFlight, 1);
}

TEST_F(Core, SenderReportsFollowEveryHalfSecondAndCountWhatWasSent) {
    core.tick(now);
    EXPECT_TRUE(wire.sent.empty());  // none before the first frame
    sendFrames(1, 2);
    // Time 0 stands for the report that went out with the first frame; the loop adds the later
    // ones.
    std::vector<double> at = {0};
    for (int i = 1; i <= 44; ++i) {  // 1.1 s
        size_t before = wire.reports().size();
        core.tick(now = kT0 + i * RtpSenderCore::kTickInterval);
        if (wire.reports().size() > before) at.push_back(now - kT0);
    }
    auto reports = wire.reports();
    ASSERT_EQ(reports.size(), 3u);
    // Reports leave on ticks, so the gap may be off by one tick of 25 ms; the extra millisecond
    // absorbs rounding.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_NEAR(at[i] - at[i - 1], 0.5, 0.026);
    EXPECT_EQ(reports[2].ntp, videoConfig().clock.ntp(kT0 + at[2]));
    // The counts are of the media packets sent before the report, keep-alive resends included.
    uint32_t packets = 0, octets = 0;
    for (auto& d : wire.sent) {
        // Stops at the third report. Its 64-bit NTP time starts at byte 8, so the middle 32 bits
        // are at byte 10.
        if (d.size() == 28 && d[1] == rtcp::kSenderReport && rtcp::ntpMiddle(reports[2].ntp) == be32(d, 10)) break;
        // Octets count whole datagrams, headers included.
        if (rtp::parsePacket(d)) ++packets, octets += uint32_t(d.size());
    }
    // Just 2 packets were sent as a frame and nothing is acknowledged, so more than 2 means
    // resends took part in the comparison below.
    EXPECT_GT(packets, 2u);
    EXPECT_EQ(reports[2].packetCount, packets);
    EXPECT_EQ(reports[2].octetCount, octets);
}

TEST_F(Core, LossFieldsResendExactlyTheNamedPacketsOncePerWait) {
    sendFrames(9);  // frames 0..8, 10 packets each
    // Leaves frames 6, 7 and 8 in flight.
    core.handleRtcp(feedback(5), now);
    wire.clear();
    // The first number was 100 and 90 packets have gone out. A resent packet takes the next new
    // number, not its old one.
    uint16_t nextSeq = uint16_t(100 + 90);

    now += 0.010;
    // Names packet 3 and, through the mask, the ones after it: bit 0 is packet 4 and bit 2 is
    // packet 6.
    core.handleRtcp(feedback(5, {{7, 3, 0b00000101}}), now);
    EXPECT_EQ(resent(), (std::vector<std::pair<int, int>>{{7, 3}, {7, 4}, {7, 6}}));
    auto media = wire.media();
    for (size_t i = 0; i < media.size(); ++i) EXPECT_EQ(media[i].seq, uint16_t(nextSeq + i));
    EXPECT_EQ(core.stats().retransmits, 3);

    // The steps share one clock and build on each other. The second comes 5 + 4 = 9 ms after the
    // first resend, past the 8 ms wait. The whole-frame step needs no delay because nothing of
    // frame 8 was resent before. In frame 6 packet 9 is the last, so its mask points at packets
    // that don't exist.
    struct Step {
        const char* name;
        double after;
        std::vector<rtcp::Loss> losses;
        std::vector<std::pair<int, int>> expected;
    } steps[] = {
        {"repeat within 8 ms", 0.005, {{7, 3, 0b101}}, {}},
        {"repeat after 8 ms", 0.004, {{7, 3, 0b101}}, {{7, 3}, {7, 4}, {7, 6}}},
        {"whole frame", 0, {{8, rtcp::kWholeFrame, 0}}, {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7}, {8, 8}, {8, 9}}},
        {"at or before the checkpoint", 0.1, {{5, 0, 0}, {4, 1, 0}}, {}},
        {"packets beyond the frame", 0.1, {{6, 9, 0xFF}, {6, 10, 0}}, {{6, 9}}},
        {"frame not yet sent", 0.1, {{9, 0, 0}}, {}},
    };
    for (const Step& s : steps) {
        wire.clear();
        now += s.after;
        core.handleRtcp(feedback(5, s.losses), now);
        EXPECT_EQ(resent(), s.expected) << s.name;
    }
}

TEST_F(Core, ResendWaitGrowsWithRoundTripTime) {
    sendFrames(2);
    // A 100 ms round trip makes the wait 120 ms.
    core.tick(now += 0.6);
    // The tick at 0.6 s has sent a sender report. The receiver report refers to it by the middle
    // of its NTP time and arrives 100 ms later with no delay of its own, which gives the round
    // trip.
    uint32_t lsr = rtcp::ntpMiddle(videoConfig().clock.ntp(now));
    Bytes rr;
    rtcp::ReportBlock b{kSsrc, 0, 0, 0, 0, lsr, 0};
    rtcp::appendReceiverReport(rr, 777, std::span(&b, 1));
    core.handleRtcp(rr, now += 0.1);
    ASSERT_NEAR(core.stats().rttMs, 100, 0.01);

    // Before any acknowledgement the checkpoint is -1, which is 0xFF as a byte, so this
    // acknowledges nothing. The resend it causes starts the wait measured below.
    core.handleRtcp(feedback(0xFF, {{1, 0, 0}}), now);
    wire.clear();
    core.handleRtcp(feedback(0xFF, {{1, 0, 0}}), now += 0.1);
    EXPECT_TRUE(resent().empty());
    // 121 ms after that resend, just past the wait.
    core.handleRtcp(feedback(0xFF, {{1, 0, 0}}), now += 0.021);
    EXPECT_EQ(resent().size(), 1u);
}

// A checkpoint byte counts only if it matches a frame in flight. With 250 to 259 in flight, 0x02
// means 258, while 0x04 would mean 260, which hasn't been sent, so the checkpoint stays where it
// was.
TEST_F(Core, CheckpointWidensAcross255To0AndNeverReachesBeyondTheFramesInFlight) {
    for (int i = 0; i < 26; ++i) {  // frames 0..259, acknowledged in steps up to 249
        sendFrames(10, 1);
        // Acknowledging after each ten keeps the frames in flight under the limit; the last ten
        // stay open for the steps.
        if (i < 25) ackAll();
    }
    ASSERT_EQ(core.nextFrameId(), 260);
    ASSERT_EQ(core.checkpoint(), 249);

    struct Step {
        const char* name;
        uint8_t byte;
        int64_t checkpoint;
    } steps[] = {
        {"0x05 is frame 5, long acknowledged", 0x05, 249},
        {"0xF0 is frame 240, below the checkpoint", 0xF0, 249},
        {"0xFF is frame 255", 0xFF, 255},
        {"0x02 is frame 258 after the wrap", 0x02, 258},
        {"0x04 would be 260, never sent", 0x04, 258},
    };
    for (const Step& s : steps) {
        core.handleRtcp(feedback(s.byte), now);
        EXPECT_EQ(core.checkpoint(), s.checkpoint) << s.name;
    }
    // A loss field for 0x03 is frame 259, the one still in flight.
    wire.clear();
    // A second later, so that no resend wait can hide the result.
    core.handleRtcp(feedback(0x02, {{0x03, 0, 0}}), now += 1);
    EXPECT_EQ(resent(), (std::vector<std::pair<int, int>>{{0x03, 0}}));
}

TEST_F(Core, PictureLossAsksOnceUntilTheKeyFrameIsAcknowledged) {
    auto pli = [](uint32_t media) {
        Bytes b;
        rtcp::appendPictureLoss(b, 777, media);
        return b;
    };
    sendFrames(2);
    // handleRtcp returns how many key frame requests the datagram raised, and a loss reported for
    // another SSRC raises none.
    EXPECT_EQ(core.handleRtcp(pli(kSsrc + 1), now), 0);  // another stream's
    EXPECT_EQ(core.handleRtcp(pli(kSsrc), now), 1);
    // Receivers repeat it in every RTCP packet until the key frame is complete.
    int asked = 0;
    for (int i = 0; i < 10; ++i) {
        if (i == 3) core.sendFrame(frameOf(3), false, 0, now);
        if (i == 5) core.sendFrame(frameOf(3), true, 0, now);  // frame 3: the key frame
        // The checkpoint of 2 is ignored until frame 2 is sent at i == 3, and then acknowledges a
        // delta frame. Neither that nor merely sending the key frame ends the pending request, so
        // the repeated losses stay silent.
        asked += core.handleRtcp(join(feedback(2), pli(kSsrc)), now);
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(core.stats().keyRequests, 1);
    // Once it is acknowledged, a new loss asks again.
    core.handleRtcp(feedback(3), now);
    EXPECT_EQ(core.handleRtcp(pli(kSsrc), now), 1);
    EXPECT_EQ(core.stats().keyRequests, 2);
}

TEST_F(Core, ReceiverReportsGiveTheRoundTripTime) {
    auto rr = [](uint32_t ssrc, uint32_t lsr, uint32_t dlsr) {
        Bytes b;
        rtcp::ReportBlock block{ssrc, 0, 0, 0, 0, lsr, dlsr};
        rtcp::appendReceiverReport(b, 777, std::span(&block, 1));
        return b;
    };
    sendFrames(1);
    const MediaClock clock = videoConfig().clock;
    uint32_t lsr0 = rtcp::ntpMiddle(clock.ntp(kT0));
    // The round trip is arrival time less report time less the receiver's delay, which is in units
    // of 1/65536 s: 8192 is 0.125 s, so 250 - 125 = 125 ms. Later samples weigh 0.2 against 0.8
    // for the old value, so 50 ms brings it to 110. A delay of 65536 is a full second, which would
    // make the result negative.
    struct Step {
        const char* name;
        double at;  // seconds after the report at kT0
        uint32_t ssrc, lsr, dlsr;
        double rttMs;
    } steps[] = {
        {"unknown LSR", 0.2, kSsrc, lsr0 + 1, 0, 0},
        {"another stream", 0.2, kSsrc + 1, lsr0, 0, 0},
        {"first sets it: 250 ms - 0.125 s delay", 0.25, kSsrc, lsr0, 8192, 125},
        {"then smoothed", 0.05, kSsrc, lsr0, 0, 0.2 * 50 + 0.8 * 125},
        {"negative ignored", 0.05, kSsrc, lsr0, 65536, 0.2 * 50 + 0.8 * 125},
        {"5 s or more ignored", 5.0, kSsrc, lsr0, 0, 0.2 * 50 + 0.8 * 125},
    };
    for (const Step& s : steps) {
        core.handleRtcp(rr(s.ssrc, s.lsr, s.dlsr), kT0 + s.at);
        EXPECT_NEAR(core.stats().rttMs, s.rttMs, 1e-6) << s.name;
    }
}

TEST_F(Core, FlowLimitStopsAdmittingAndResumesOnAcknowledgement) {
    EXPECT_EQ(core.stats().inFlight, 0);
    for (int i = 0; i < 24; ++i) {
        EXPECT_TRUE(core.canAcceptFrame()) << i;
        core.sendFrame(frameOf(1), false, 0, now);
    }
    EXPECT_FALSE(core.canAcceptFrame());
    EXPECT_EQ(core.stats().inFlight, 24);
    // Acknowledges frame 0 alone, and one free place is enough to accept frames again.
    core.handleRtcp(feedback(0), now);
    EXPECT_TRUE(core.canAcceptFrame());
    EXPECT_EQ(core.stats().inFlight, 23);
}

TEST_F(Core, NoStreamEverHasMoreThan120FramesUnacknowledged) {
    RtpStreamConfig audio = videoConfig(200);
    audio.label = "audio";
    RtpSenderCore c(audio, wire, kT0, 0);
    int sent = 0;
    for (int i = 0; i < 130; ++i) sent += c.sendFrame(frameOf(1), true, 0, kT0);
    // The configured limit of 200 doesn't lift the fixed one of 120; the ten frames beyond it are
    // refused.
    EXPECT_EQ(sent, 120);
    EXPECT_EQ(c.nextFrameId(), 120);  // dropped frames take no id
    EXPECT_FALSE(c.canAcceptFrame());
    c.handleRtcp(feedback(9), kT0);
    EXPECT_TRUE(c.sendFrame(frameOf(1), true, 0, kT0));
    // Checkpoint 9 acknowledges ten frames, 0 to 9, and one more was sent: 120 - 10 + 1.
    EXPECT_EQ(c.stats().inFlight, 111);
}

TEST_F(Core, KeepAliveResendsTheNewestLastPacketAfter120msWithoutProgress) {
    sendFrames(3, 4);
    wire.clear();
    std::vector<double> kicks;
    for (int i = 1; i <= 20; ++i) {  // 0.5 s of ticks
        size_t before = wire.media().size();
        core.tick(now = kT0 + i * RtpSenderCore::kTickInterval);
        if (wire.media().size() > before) kicks.push_back(std::round((now - kT0) * 1000));
    }
    // The wait is 120 ms but is checked on ticks every 25 ms, so the first resend comes at 125.
    // Each resend starts the wait anew.
    EXPECT_EQ(kicks, (std::vector<double>{125, 250, 375, 500}));
    for (auto& p : wire.media()) EXPECT_EQ(std::make_pair(int(p.frameId), int(p.packetId)), std::make_pair(2, 3));
    EXPECT_EQ(core.stats().retransmits, 4);
    // Nothing is outstanding once everything is acknowledged.
    ackAll();
    wire.clear();
    core.tick(now += 1);
    EXPECT_TRUE(wire.media().empty());
}

TEST_F(Core, FrameBeyond65536PacketsIsDroppedWithoutTakingAnId) {
    // One byte more than 65536 full payloads, so it would need a 65537th packet.
    Bytes huge(rtp::kMaxPackets * rtp::kMaxPayload + 1);
    EXPECT_FALSE(core.sendFrame(huge, true, 0, now));
    // The refused frame doesn't even bring out the sender report that goes before a first frame.
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_EQ(core.nextFrameId(), 0);
    EXPECT_TRUE(core.sendFrame(frameOf(1), true, 0, now));
    EXPECT_EQ(core.stats().framesSent, 1);
}

// A sender that ticks only where nextTick() says puts exactly the same bytes on the wire as one
// that ticks every 25 ms: through a steadily acknowledged stream, a TV that goes quiet (keep-alive
// resends), a pause in the frames and a stream with nothing in flight. Both see the same frames
// and feedback at the same times; the planned one follows the sender's rule (a plan only moves
// earlier, and a tick plans the next).
TEST_F(Core, TicksLeftOutOfThePlanWouldHaveSentNothing) {
    Wire everyWire, plannedWire;
    RtpSenderCore every(videoConfig(), everyWire, kT0, 100), planned(videoConfig(), plannedWire, kT0, 100);
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity means no tick is planned.
    double plannedAt = inf;
    int plannedTicks = 0, quietTicks = 0;
    auto plan = [&](double at) {
        plannedAt = std::min(plannedAt, planned.nextTick(kT0, at));
    };
    auto both = [&](auto op) {
        op(every);
        op(planned);
    };
    for (int ms = 0; ms <= 4000; ++ms) {
        const double t = kT0 + ms / 1000.0;
        if (ms % 25 == 0 && ms > 0) {
            // Multiplied out from kT0 so that rounding doesn't build up over the 160 steps, and
            // both senders get the very same time.
            const double grid = kT0 + (ms / 25) * RtpSenderCore::kTickInterval;
            every.tick(grid);
            if (grid >= plannedAt) {
                // Cleared before planning again: plan keeps the earlier time, so the old one would
                // win and every grid step would tick.
                plannedAt = inf;
                planned.tick(grid);
                ++plannedTicks;
                if (ms > 3000) ++quietTicks;
                plan(grid);
            }
        }
        // Frames stop from 1.0 to 1.4 s and for good at 2.6 s; the TV is silent from 0.6 to 0.9 s
        // while frames go on.
        const bool framesFlow = ms < 1000 || (ms >= 1400 && ms < 2600);
        const bool tvAnswers = ms < 600 || ms >= 900;
        // Frames fall on ms 3, 13, 23 and feedback on 7, 37, 67, so neither meets the other or a
        // 25 ms tick, and the order of events within a millisecond never matters.
        if (framesFlow && ms % 10 == 3) {
            both([&](RtpSenderCore& c) { c.sendFrame(frameOf(1), false, uint32_t(ms * 90), t); });
            plan(t);
        }
        if (tvAnswers && ms % 30 == 7 && every.inFlight() > 0) {
            const Bytes fb = feedback(uint8_t(every.nextFrameId() - 1));
            both([&](RtpSenderCore& c) { c.handleRtcp(fb, t); });
            plan(t);
        }
    }
    // These two make sure the run really held reports and keep-alive resends; otherwise equal
    // output would prove little.
    ASSERT_GE(everyWire.reports().size(), 8u);
    ASSERT_GE(every.stats().retransmits, 2);  // the quiet TV drew keep-alive resends
    // Compares whole datagrams in order, so sequence numbers and the counts inside the reports
    // must match too.
    EXPECT_EQ(plannedWire.sent, everyWire.sent);
    EXPECT_EQ(planned.stats(), every.stats());
    EXPECT_LT(plannedTicks, 160 / 2);  // 160 ticks in 4 s
    EXPECT_LE(quietTicks, 3);          // nothing in flight: reports only, every 0.5 s
}
