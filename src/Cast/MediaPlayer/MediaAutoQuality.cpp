/*
 * Decides which ladder step a stream starts with and when it should drop to a lower one. The free
 * functions work on their arguments alone, while DeliverySpeeds and StallWatch gather the samples
 * and stalls of one stream and answer with a StepDownRequest: a reason and, when speed is the
 * cause, a bit rate cap. Both need clearing when a new stream starts, or the old stream's figures
 * would count against it.
 */
#include "Cast/MediaPlayer/MediaAutoQuality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Runtime/NumberText.h"

namespace mira {

namespace MediaAutoQuality {

std::optional<MediaRung> initialRung(const MediaProbe* probe, bool isImage, bool toolsFound, MediaQuality quality,
                                     std::optional<long long> rememberedCap) {
    if (!probe || isImage || !toolsFound) return std::nullopt;
    if (quality == MediaQuality::automatic) {
        // With a cap of 6000000 the limit is 6600000, so a file of up to 6.6 Mbit/s still plays as
        // it is.
        if (!rememberedCap) return std::nullopt;
        // Wide arithmetic: the stored cap comes from a settings file and may be any integer.
        if (static_cast<__int128>(*rememberedCap) * 11 / 10 >= probe->bitRate) return std::nullopt;
        auto ladder = probe->ladder();
        // Takes the first step that fits the cap, so the ladder has to run from high to low; when
        // none fits, the last step is used.
        for (const auto& r : ladder)
            if (r.bitRate <= *rememberedCap) return r;
        if (ladder.empty()) return std::nullopt;
        return ladder.back();
    }
    if (quality == MediaQuality::original) return std::nullopt;
    return probe->rung(quality);
}

std::string rungText(const MediaRung& rung) {
    return rung.name() + " \u00B7 " + std::to_string(rung.bitRate / 1000000) + " Mbps";
}

std::optional<std::string> label(const MediaProbe* probe, const std::optional<MediaRung>& rung) {
    if (!probe || !probe->videoCodec || probe->width <= 0) return std::nullopt;
    if (!rung) return "Original \u00B7 " + probe->resolutionName();
    return rungText(*rung);
}

std::optional<MediaRung> rejectionRung(const MediaProbe& probe, const std::optional<MediaRung>& rung) {
    if (auto next = probe.rungBelow(rung, 6500000)) return next;
    return probe.rungBelow(rung, std::nullopt);
}

std::string rejectionEnd(const Rejected& r) {
    if (r.photo) return "The TV couldn't show this photo.";
    if (!r.canConvert) return "The TV couldn't play this file as it is, and it can't be converted without ffmpeg and ffprobe.";
    if (r.rung) return "The TV couldn't play this file at " + r.rung->name() + ". Try a lower Quality.";
    if (!r.hasLadder) return "The TV couldn't play this file.";
    return "The TV couldn't play this file. Try a lower Quality, such as 1080p.";
}

}  // namespace MediaAutoQuality

namespace {
constexpr size_t kSpeedsKept = 5;
constexpr size_t kSpeedsNeeded = 3;
constexpr double kStallWindow = 120;
}  // namespace

bool DeliverySpeeds::add(int64_t bytes, double seconds) {
    // Written as a negated comparison so that a NaN duration is refused too.
    if (!(seconds > 0.02)) return false;
    speeds_.push_back(double(bytes) * 8 / seconds);
    if (speeds_.size() > kSpeedsKept) speeds_.erase(speeds_.begin());
    return true;
}

double DeliverySpeeds::median() const {
    if (speeds_.empty()) return 0;
    auto sorted = speeds_;
    std::sort(sorted.begin(), sorted.end());
    // Sorting a copy keeps speeds_ in order of arrival, which add relies on to drop the oldest.
    return sorted[sorted.size() / 2];
}

double DeliverySpeeds::mbps() const { return std::round(median() / 100000) / 10; }

std::optional<StepDownRequest> DeliverySpeeds::stepDown(long long streamBitRate) const {
    if (speeds_.size() < kSpeedsNeeded) return std::nullopt;
    // For a 6000000 bit/s stream the need is 6192000 and the threshold 7740000; a median of
    // 7000000 asks for a step with a cap of 4900000.
    const double need = double(streamBitRate) + 192000;
    const double m = median();
    if (need <= 0 || !(m < need * 1.25)) return std::nullopt;
    return StepDownRequest{formatC("the network delivers %.1f Mbps", m / 1000000), static_cast<long long>(m * 0.7)};
}

std::optional<StepDownRequest> StallWatch::note(bool began, const Context& c, double now) {
    const bool counts = c.automatic && c.hasPlayed && c.sinceSeek > 8 && c.sinceStreamStart > 10;
    // A report that doesn't count also closes an open stall, so a seek during buffering can't grow
    // into a long stall.
    if (!began || !counts) {
        began_.reset();
        return std::nullopt;
    }
    if (began_) return std::nullopt;  // the same stall goes on
    began_ = now;
    stalls_.push_back(now);
    // Stalls at 10 s and 100 s make two; with the second at 131 s the first is 121 s old and drops
    // out.
    std::erase_if(stalls_, [now](double t) { return now - t > kStallWindow; });
    if (stalls_.size() < 2) return std::nullopt;
    return StepDownRequest{"playback stalled " + std::to_string(stalls_.size()) + " times", std::nullopt};
}

std::optional<StepDownRequest> StallWatch::longStall(double now) {
    if (!began_ || !(now - *began_ > MediaAutoQuality::kLongStallSeconds)) return std::nullopt;
    // Closing the stall keeps the next tick from asking again; a later BUFFERING report that
    // counts opens a new one.
    began_.reset();
    return StepDownRequest{"playback stalled for 7 s", std::nullopt};
}

void StallWatch::clear() {
    stalls_.clear();
    began_.reset();
}

}  // namespace mira
