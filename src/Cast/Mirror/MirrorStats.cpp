/*
 * Turns running RTP counters into rates per interval and judges once whether the TV copes with a
 * large picture. Each call to next() compares new counters with the saved ones, saves the new
 * ones, and passes the resulting frame rate to the probe. Calls must therefore come at the fixed
 * interval that the rates assume.
 */
#include "Cast/Mirror/MirrorStats.h"

#include "Platform/Runtime/NumberText.h"

namespace mira {

StatsLines makeStatsLines(const RtpStats& s, const RtpStats& p, int64_t skipped, StreamSize size, const RtpStats* a,
                          const RtpStats* pa) {
    StatsLines out;
    // The factor 0.5 stands for a 2 s interval and must change with
    // MirrorPipeline::kStatsInterval: 120 frames give 60 fps, 3,000,000 bytes give 12 Mbps.
    double fpsNow = double(s.framesSent - p.framesSent) * 0.5;
    double mbps = double(s.bytesSent - p.bytesSent) * 8 * 0.5 / 1'000'000;
    // Resent covers this interval only, while key-req and skipped are totals.
    out.video = formatC("stats: %.0f fps, %.1f Mbps, rtt %.1f ms, in-flight %lld, resent %lld, key-req %lld, skipped %lld",
                       fpsNow, mbps, s.rttMs, (long long)s.inFlight, (long long)(s.retransmits - p.retransmits),
                       (long long)s.keyRequests, (long long)skipped);
    out.live = {fpsNow, mbps, s.rttMs, size.width, size.height, a != nullptr};
    if (a) {
        RtpStats zero;
        const RtpStats& before = pa ? *pa : zero;
        out.audio = formatC("audio: %.0f frames/s, %.0f kbps, in-flight %lld, resent %lld",
                           double(a->framesSent - before.framesSent) * 0.5,
                           double(a->bytesSent - before.bytesSent) * 8 * 0.5 / 1000, (long long)a->inFlight,
                           (long long)(a->retransmits - before.retransmits));
    }
    return out;
}

std::optional<ResolutionProbe::Verdict> ResolutionProbe::check(bool probing, StreamSize size, int64_t fps,
                                                               int64_t dropped, int64_t keyRequests, double fpsNow) {
    if (done_ || !probing) return std::nullopt;
    ++ticks_;
    int64_t skipped = dropped - lastDropped_;
    lastDropped_ = dropped;
    // At 60 fps, 61 skipped frames in one interval are trouble and 60 are not. A low rate is
    // ignored on the first tick.
    bool troubled = skipped > fps || (ticks_ >= 2 && fpsNow < 2);
    troubleTicks_ = troubled ? troubleTicks_ + 1 : 0;
    // Trouble must last two ticks in a row, but three keyframe requests in total fail at once. A
    // good verdict waits for the fifth tick, about 10 s.
    bool good = troubleTicks_ < 2 && keyRequests < 3;
    if (good && ticks_ < 5) return std::nullopt;
    done_ = true;
    std::string dims = std::to_string(size.width) + "\u00D7" + std::to_string(size.height);
    if (good) return Verdict{true, "The TV keeps up at " + dims};
    return Verdict{false, "The TV isn't keeping up at " + dims + " (picture requests " + std::to_string(keyRequests) +
                              ", skipped " + std::to_string(skipped) + "); falling back to 1080p"};
}

MirrorStatistics::Run MirrorStatistics::next(const RtpStats& video, const std::optional<RtpStats>& audio,
                                             int64_t dropped) {
    Run run;
    // The first call has nothing saved, so it measures from zero.
    const RtpStats videoBefore = lastVideo_.value_or(RtpStats{});
    const RtpStats audioBefore = lastAudio_.value_or(RtpStats{});
    run.lines = makeStatsLines(video, videoBefore, dropped, size_, audio ? &*audio : nullptr,
                               audio ? &audioBefore : nullptr);
    lastVideo_ = video;
    if (audio) lastAudio_ = audio;
    run.verdict = probe_.check(probing_, size_, fps_, dropped, video.keyRequests, run.lines.live.fps);
    return run;
}

}  // namespace mira
