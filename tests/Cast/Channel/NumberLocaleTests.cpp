#include <gtest/gtest.h>

#include "Cast/Channel/NumberReaders.h"
#include "Cast/MediaPlayer/MediaAutoQuality.h"
#include "Cast/MediaPlayer/MediaMessages.h"
#include "Cast/Mirror/MirrorStats.h"
#include "Kit/CommaLocale.h"

namespace mira {
namespace {

// Log lines, the reasons shown for a quality step, the numbers read from the command line and
// the numbers in messages to and from the TV keep a decimal point when the locale writes a comma.
TEST(NumberLocale, StatisticsReasonsAndCommandLineNumbersUseAPoint) {
    test::CommaLocale german;
    ASSERT_TRUE(german.active());
    RtpStats before{.framesSent = 100, .bytesSent = 1'000'000, .retransmits = 5, .keyRequests = 1};
    RtpStats now{.framesSent = 220, .bytesSent = 4'000'000, .retransmits = 9, .keyRequests = 2, .rttMs = 12.34,
                 .inFlight = 3};
    EXPECT_EQ(makeStatsLines(now, before, 7, {1920, 1080}, nullptr, nullptr).video,
              "stats: 60 fps, 12.0 Mbps, rtt 12.3 ms, in-flight 3, resent 4, key-req 2, skipped 7");

    DeliverySpeeds speeds;
    for (int i = 0; i < 3; ++i) speeds.add(312500, 1.0);  // 2.5 Mbps
    auto step = speeds.stepDown(6'000'000);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->reason, "the network delivers 2.5 Mbps");

    EXPECT_EQ(decimalNumber("8.5"), 8.5);
    EXPECT_FALSE(decimalNumber("8,5"));

    // Messages to and from the TV go through their JSON text.
    EXPECT_NE(MediaMessages::seek(7, 3, 12.5).dump().find("\"currentTime\":12.5"), std::string::npos);
    auto status = MediaMessages::readMediaStatus(
        nlohmann::json::parse(R"({"status":[{"mediaSessionId":7,"currentTime":12.5,"media":{"duration":90.25}}]})"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->currentTime, 12.5);
    EXPECT_EQ(status->duration, 90.25);
}

}  // namespace
}  // namespace mira
