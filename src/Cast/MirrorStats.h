#pragma once
// The mirroring session's 2 s statistics and its judgement of whether the TV keeps up above 1080p.
#include <cstdint>
#include <optional>
#include <string>

#include "Cast/MirrorOffer.h"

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

// The counters of one RTP sender that the statistics read.
struct SenderCounters {
    int64_t framesSent = 0;
    int64_t bytesSent = 0;
    int64_t retransmits = 0;
    int64_t keyRequests = 0;
    int64_t inFlight = 0;
    double rttMs = 0;
};

struct StatsLines {
    MirrorLiveStats live;
    std::string video;
    std::optional<std::string> audio;
};

// One statistics run from this and the previous snapshot of each sender (zeros the first time).
StatsLines makeStatsLines(const SenderCounters& now, const SenderCounters& before, int64_t skipped,
                          StreamSize size, const SenderCounters* audioNow, const SenderCounters* audioBefore);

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

}  // namespace mira
