#include <gtest/gtest.h>

#include "Cast/Mirror/MirrorStats.h"

using namespace mira;

TEST(MirrorStats, LinesAndSnapshotFromTwoRuns) {
    RtpStats before{.framesSent = 100, .bytesSent = 1'000'000, .retransmits = 5, .keyRequests = 1};
    RtpStats now{.framesSent = 220, .bytesSent = 4'000'000, .retransmits = 9, .keyRequests = 2, .rttMs = 12.34,
                 .inFlight = 3};
    RtpStats audioBefore{};
    RtpStats audioNow{.framesSent = 200, .bytesSent = 64'000, .retransmits = 1, .inFlight = 2};
    StatsLines s = makeStatsLines(now, before, 7, {1920, 1080}, &audioNow, &audioBefore);
    EXPECT_EQ(s.video, "stats: 60 fps, 12.0 Mbps, rtt 12.3 ms, in-flight 3, resent 4, key-req 2, skipped 7");
    EXPECT_EQ(s.audio, "audio: 100 frames/s, 256 kbps, in-flight 2, resent 1");
    EXPECT_EQ(s.live, (MirrorLiveStats{60, 12.0, 12.34, 1920, 1080, true}));

    s = makeStatsLines(now, RtpStats{}, 0, {1280, 720}, nullptr, nullptr);
    EXPECT_FALSE(s.audio);
    EXPECT_FALSE(s.live.audio);
    EXPECT_EQ(s.live.fps, 110);
}

namespace {
struct Run {
    int64_t dropped;
    int64_t keyRequests;
    double fpsNow;
};
// Feeds runs to a 2160-line, 60 fps probe; returns the run (1-based) that decided, and the verdict.
std::pair<int, std::optional<ResolutionProbe::Verdict>> probe(std::vector<Run> runs, bool probing = true) {
    ResolutionProbe p;
    for (size_t i = 0; i < runs.size(); ++i) {
        auto v = p.check(probing, {3840, 2160}, 60, runs[i].dropped, runs[i].keyRequests, runs[i].fpsNow);
        if (v) return {int(i + 1), v};
    }
    return {0, std::nullopt};
}
}  // namespace

TEST(ResolutionProbe, VerdictTimingAndCauses) {
    // A TV without trouble: true at the fifth run, and only once.
    auto [at, v] = probe({{0, 0, 60}, {0, 0, 60}, {0, 0, 60}, {0, 0, 60}, {0, 0, 60}, {0, 0, 60}});
    EXPECT_EQ(at, 5);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->keepsUp);
    EXPECT_EQ(v->logLine, "The TV keeps up at 3840\u00D72160");

    // Three picture requests within the first 2 s: false at the first run.
    std::tie(at, v) = probe({{0, 3, 60}});
    EXPECT_EQ(at, 1);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->keepsUp);
    EXPECT_EQ(v->logLine,
              "The TV isn't keeping up at 3840\u00D72160 (picture requests 3, skipped 0); falling back to 1080p");

    // Two troubled runs in a row (more skipped than the frame rate) decide false; one alone does not.
    std::tie(at, v) = probe({{61, 0, 30}, {61, 0, 60}, {61, 0, 60}, {61, 0, 60}, {61, 0, 60}});
    EXPECT_EQ(at, 5);
    EXPECT_TRUE(v->keepsUp);
    std::tie(at, v) = probe({{61, 0, 30}, {130, 0, 30}});
    EXPECT_EQ(at, 2);
    EXPECT_FALSE(v->keepsUp);
    EXPECT_NE(v->logLine.find("skipped 69"), std::string::npos);

    // A stalled stream (under 2 fps) is spared on the first run only.
    std::tie(at, v) = probe({{0, 0, 0}, {0, 0, 1}, {0, 0, 1}});
    EXPECT_EQ(at, 3);
    EXPECT_FALSE(v->keepsUp);

    // Not probing (1080 lines, the test pattern, a TV that stated its size): never a verdict.
    std::tie(at, v) = probe({{0, 9, 0}, {500, 9, 0}}, false);
    EXPECT_EQ(at, 0);
}

// Each run measures against the run before, video and audio each against their own; the
// probe's verdict comes out of the same runs.
TEST(MirrorStatistics, RunsCompareWithThePreviousRunAndCarryTheVerdict) {
    MirrorStatistics stats({3840, 2160}, 60, true);
    RtpStats video{.framesSent = 120, .bytesSent = 2'000'000, .keyRequests = 3};
    RtpStats audio{.framesSent = 100, .bytesSent = 32'000};
    MirrorStatistics::Run first = stats.next(video, audio, 0);
    EXPECT_EQ(first.lines.live, (MirrorLiveStats{60, 8.0, 0, 3840, 2160, true}));
    EXPECT_EQ(first.lines.audio, "audio: 50 frames/s, 128 kbps, in-flight 0, resent 0");
    ASSERT_TRUE(first.verdict);
    EXPECT_FALSE(first.verdict->keepsUp);  // three picture requests

    video.framesSent += 20;
    video.bytesSent += 500'000;
    audio.framesSent += 100;
    audio.bytesSent += 16'000;
    MirrorStatistics::Run second = stats.next(video, audio, 0);
    EXPECT_EQ(second.lines.live.fps, 10);
    EXPECT_EQ(second.lines.live.mbps, 2.0);
    EXPECT_EQ(second.lines.audio, "audio: 50 frames/s, 64 kbps, in-flight 0, resent 0");
    EXPECT_FALSE(second.verdict);  // given once

    MirrorStatistics videoOnly({1280, 720}, 30, false);
    MirrorStatistics::Run run = videoOnly.next(video, std::nullopt, 4);
    EXPECT_FALSE(run.lines.audio);
    EXPECT_FALSE(run.lines.live.audio);
    EXPECT_FALSE(run.verdict);
}
