#pragma once
// A mirroring stream's 2 s statistics and the judgement of whether the TV keeps up above 1080p.
#include <cstdint>
#include <optional>
#include <string>

#include "Cast/Mirror/MirrorOffer.h"
#include "Cast/Rtp/RtpSenderCore.h"

namespace mira {

// The snapshot reported every 2 s while streaming.
struct MirrorLiveStats {
    double fps = 0;    // video frames sent per second over the last 2 s
    double mbps = 0;   // video megabits per second over the last 2 s, resends and headers included
    double rttMs = 0;  // smoothed round-trip time, 0 until measured
    int64_t width = 0;
    int64_t height = 0;
    bool audio = false;  // the TV accepted the sound
    bool operator==(const MirrorLiveStats&) const = default;
};

struct StatsLines {
    MirrorLiveStats live;
    std::string video;
    std::optional<std::string> audio;
};

// One statistics run from this and the previous snapshot of each sender (zeros the first time).
StatsLines makeStatsLines(const RtpStats& now, const RtpStats& before, int64_t skipped, StreamSize size,
                          const RtpStats* audioNow, const RtpStats* audioBefore);

// Decides once, between the first and the fifth statistics run, whether a stream taller than
// 1080 lines reaches the TV well enough.
class ResolutionProbe {
public:
    struct Verdict {
        bool keepsUp;
        std::string logLine;
    };
    // `probing`: the stream is taller than 1080 lines, not the test pattern, and the TV did not
    // state its screen size. `dropped` and `keyRequests` count since the start.
    std::optional<Verdict> check(bool probing, StreamSize size, int64_t fps, int64_t dropped, int64_t keyRequests,
                                 double fpsNow);
    bool done() const { return done_; }

private:
    int64_t ticks_ = 0;
    int64_t troubleTicks_ = 0;
    int64_t lastDropped_ = 0;
    bool done_ = false;
};

// The statistics of one running stream: each run compares the senders' counters with the run
// before and feeds the resolution probe.
class MirrorStatistics {
public:
    struct Run {
        StatsLines lines;
        std::optional<ResolutionProbe::Verdict> verdict;
    };
    // `probing` as for ResolutionProbe::check; size and fps are the stream's.
    MirrorStatistics(StreamSize size, int64_t fps, bool probing) : size_(size), fps_(fps), probing_(probing) {}

    // `audio` is absent without an audio stream; `dropped` counts frames skipped since the start.
    Run next(const RtpStats& video, const std::optional<RtpStats>& audio, int64_t dropped);

private:
    StreamSize size_;
    int64_t fps_;
    bool probing_;
    std::optional<RtpStats> lastVideo_;
    std::optional<RtpStats> lastAudio_;
    ResolutionProbe probe_;
};

}  // namespace mira
