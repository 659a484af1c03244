#include <gtest/gtest.h>

#include <atomic>

#include "Cast/Rtp/RtpSender.h"
#include "Kit/RtpTestReceiver.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;

namespace {
constexpr uint32_t kSsrc = 70001;
constexpr uint32_t kTvSsrc = 424242;
const rtp::Key kKey{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const rtp::Key kMask{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed + i / 977);
    return b;
}

// A video sender streaming to the test receiver over loopback, in virtual time.
class Link : public ::testing::Test {
protected:
    VirtualClock vc;
    MediaClock clock = MediaClock::now();
    test::RtpTestReceiver tv{"127.0.0.1"};
    std::shared_ptr<UdpTransport> transport = std::make_shared<UdpTransport>("127.0.0.1", tv.port());
    std::unique_ptr<RtpSender> sender;

    void SetUp() override {
        tv.addStream({kSsrc, kTvSsrc, kKey, kMask});
        sender = std::make_unique<RtpSender>(transport, "video", kSsrc, kTvSsrc, kKey, kMask, 96, clock, 90000, 8);
    }
    void TearDown() override {
        sender->close();
        transport->close();
    }
    std::vector<test::RtpTestReceiver::PacketRecord> media() const { return tv.packets(); }
    bool waitFor(const std::function<bool()>& f) { return tv.waitUntil(f, 10); }
};
}  // namespace

TEST_F(Link, FrameOf100000BytesArrivesDecryptedInPacketsOfAtMost1400Bytes) {
    Bytes frame = pattern(100000);
    sender->send(frame, true, 0xABCDEF01);
    auto got = tv.nextFrame(10);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, frame);
    EXPECT_EQ(got->frameId, 0);
    EXPECT_TRUE(got->keyframe);
    EXPECT_EQ(got->rtpTimestamp, 0xABCDEF01u);
    EXPECT_EQ(got->payloadType, 96);
    EXPECT_EQ(got->packets, 73u);

    auto packets = media();
    ASSERT_EQ(packets.size(), 73u);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_LE(packets[i].size, 1400u);
        EXPECT_EQ(packets[i].seq, uint16_t(packets[0].seq + i));
        EXPECT_EQ(packets[i].marker, i == 72);
        EXPECT_EQ(packets[i].flags, 0xC0);
        EXPECT_EQ(packets[i].referenceId, 0);
    }
    // The first sender report went out with the first frame, stamped from the stream's clock.
    auto reports = tv.senderReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ssrc, kSsrc);
    EXPECT_EQ(reports[0].ntp, clock.ntp(vc.now()));
    auto s = sender->stats();
    EXPECT_EQ(s.framesSent, 1);
    EXPECT_EQ(s.packetsSent, 73);
    EXPECT_EQ(s.bytesSent, int64_t(100000 + 73 * 19));
    EXPECT_EQ(s.inFlight, 1);
}

TEST_F(Link, ReportedLossesComeBackWithNewSequenceNumbers) {
    tv.setDropRule([](const auto& p) { return !p.repeat && p.frameId == 1 && (p.packetId == 3 || p.packetId == 4 || p.packetId == 6); });
    sender->send(pattern(5000, 1), true, 0);
    sender->send(pattern(10 * 1381, 2), false, 3000);
    ASSERT_TRUE(tv.nextFrame(10));
    ASSERT_TRUE(waitFor([&] { return media().size() == 4 + 10; }));
    EXPECT_EQ(tv.frames().size(), 1u);

    vc.advance(0.01);  // later than the shortest resend wait
    tv.sendCastFeedback(kSsrc, 0, {{1, 3, 0b101}});
    auto frame = tv.nextFrame(10);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, pattern(10 * 1381, 2));
    EXPECT_EQ(frame->referenceId, 0);

    auto packets = media();
    ASSERT_EQ(packets.size(), 17u);
    std::vector<int> resent;
    for (size_t i = 14; i < 17; ++i) {
        EXPECT_TRUE(packets[i].repeat);
        EXPECT_EQ(packets[i].seq, uint16_t(packets[13].seq + (i - 13)));
        resent.push_back(packets[i].packetId);
    }
    EXPECT_EQ(resent, (std::vector<int>{3, 4, 6}));
    EXPECT_EQ(sender->stats().retransmits, 3);
}

TEST_F(Link, PictureLossForThisStreamAsksForAKeyFrame) {
    std::atomic<int> asked{0};
    sender->onKeyframeRequest = [&] { ++asked; };
    sender->send(pattern(100), true, 0);
    ASSERT_TRUE(tv.nextFrame(10));
    tv.sendPictureLoss(kSsrc + 1);
    tv.sendPictureLoss(kSsrc);
    ASSERT_TRUE(waitFor([&] { return asked == 1; }));
    vc.settle();
    EXPECT_EQ(sender->stats().keyRequests, 1);
    EXPECT_EQ(asked, 1);
}

TEST_F(Link, ReportsEveryHalfSecondAndRoundTripFromReceiverReport) {
    sender->send(pattern(100), true, 0);
    ASSERT_TRUE(tv.nextFrame(10));
    for (int i = 0; i < 44; ++i) vc.advance(0.025);  // 1.1 s of ticks: reports at 0, 0.5 and 1 s
    ASSERT_TRUE(waitFor([&] { return tv.senderReports().size() == 3; }));
    auto sr = tv.senderReports().back();

    // The TV held the report 50 ms of the 200 ms that pass: 150 ms round trip.
    vc.advance(0.2);
    tv.sendReceiverReport(kSsrc, rtcp::ntpMiddle(sr.ntp), 65536 / 20);
    ASSERT_TRUE(waitFor([&] { return sender->stats().rttMs != 0; }));
    // Ticks during the 200 ms may have sent a newer report; the RTT is measured from the echoed one.
    double sentAt = clock.hostStart + (double(sr.ntp >> 32) + double(uint32_t(sr.ntp)) / 4294967296.0 - clock.ntpStart);
    EXPECT_NEAR(sender->stats().rttMs, (vc.now() - sentAt - 0.05) * 1000, 0.1);
}

TEST_F(Link, FlowLimitHoldsFramesUntilTheTvAcknowledges) {
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(sender->canAcceptFrame());
        sender->send(pattern(2000, uint8_t(i)), i == 0, uint32_t(i * 3000));
    }
    EXPECT_FALSE(sender->canAcceptFrame());
    ASSERT_TRUE(waitFor([&] { return tv.frames().size() == 8; }));
    tv.sendCastFeedback(kSsrc, 2);
    ASSERT_TRUE(waitFor([&] { return sender->canAcceptFrame(); }));
    EXPECT_EQ(sender->stats().inFlight, 5);

    // With automatic feedback the stream keeps flowing.
    tv.setAutoFeedback(true);
    for (int i = 8; i < 40; ++i) {
        ASSERT_TRUE(waitFor([&] { return sender->canAcceptFrame(); })) << i;
        sender->send(pattern(2000, uint8_t(i)), false, uint32_t(i * 3000));
    }
    ASSERT_TRUE(waitFor([&] { return tv.frames().size() == 40; }));
    EXPECT_EQ(tv.frames().back().data, pattern(2000, 39));
}

TEST_F(Link, ClosedSenderIgnoresFramesAndFeedbackButStillAnswersStats) {
    std::atomic<int> asked{0};
    sender->onKeyframeRequest = [&] { ++asked; };
    sender->send(pattern(100), true, 0);
    ASSERT_TRUE(tv.nextFrame(10));
    sender->close();
    EXPECT_FALSE(sender->canAcceptFrame());
    sender->send(pattern(100), true, 0);
    tv.sendPictureLoss(kSsrc);
    vc.advance(1.0);
    auto s = sender->stats();
    EXPECT_EQ(s.framesSent, 1);
    EXPECT_EQ(s.keyRequests, 0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(tv.senderReports().size(), 1u);  // the tick stopped too
}

// The tick runs only where it has something to send, yet on the same 25 ms grid: a frame the TV
// never acknowledges is resent every 125 ms, reports follow every half second, and once the TV
// has acknowledged everything the resends stop while the reports go on.
TEST_F(Link, TheTickKeepsItsTimesWhenItRunsOnlyWhereItSends) {
    sender->send(pattern(100), true, 0);
    ASSERT_TRUE(tv.nextFrame(10));
    std::vector<int> kicks;  // ms of the grid tick before which each resend showed up
    vc.advance(0.0125);  // steps end between grid ticks
    for (int ms = 0; ms < 550; ms += 25) {
        vc.advance(0.025);
        if (sender->stats().retransmits > int64_t(kicks.size())) kicks.push_back(ms + 25);
    }
    EXPECT_EQ(kicks, (std::vector<int>{125, 250, 375, 500}));
    ASSERT_TRUE(waitFor([&] { return tv.senderReports().size() == 2; }));  // at 0 and 0.5 s

    tv.sendCastFeedback(kSsrc, 0);
    ASSERT_TRUE(waitFor([&] { return sender->stats().inFlight == 0; }));
    for (int i = 0; i < 40; ++i) vc.advance(0.025);
    EXPECT_EQ(sender->stats().retransmits, 4);
    EXPECT_TRUE(waitFor([&] { return tv.senderReports().size() == 4; }));  // at 1 and 1.5 s
}
