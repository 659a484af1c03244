#pragma once
// The rules of automatic quality for a media stream, apart from the session: which ladder step a
// stream starts with, its label, and when slow delivery, stalls or a rejected stream call for a
// lower step. Pure: no queue, no clock, no stored settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Media/MediaProbe.h"
#include "Media/MediaQuality.h"

namespace mira {

namespace MediaAutoQuality {

// A remembered per-TV bit rate (cap) chooses the first step only when the file's own rate is
// more than 10 % above it. `rememberedCap` is read only for the automatic choice.
std::optional<MediaRung> initialRung(const MediaProbe* probe, bool isImage, bool toolsFound, MediaQuality quality,
                                     std::optional<long long> rememberedCap);

// "Original · 1080p", "1080p · 6 Mbps"; absent without a probe of a video with a width.
std::optional<std::string> label(const MediaProbe* probe, const std::optional<MediaRung>& rung);

// A rung's name and its whole Mbit/s: "720p · 3 Mbps".
std::string rungText(const MediaRung& rung);

// The step after a rejected stream: below the current one and at most 6.5 Mbit/s, else any lower one.
std::optional<MediaRung> rejectionRung(const MediaProbe& probe, const std::optional<MediaRung>& rung);
// Why the session ends when no lower step is tried. Lower quality is advised only where a lower
// stream can be made: not for a photo, without the converter tools, or for a file with no ladder.
struct Rejected {
    std::optional<MediaRung> rung;  // what the TV refused; absent: the file's own quality
    bool photo = false;
    bool canConvert = true;
    bool hasLadder = true;
};
std::string rejectionEnd(const Rejected& r);

constexpr double kGraceSeconds = 15;       // no automatic step this early in a stream
constexpr double kRejectionWindow = 60;    // a rejection later than this ends the session
constexpr double kLongStallSeconds = 7;

}  // namespace MediaAutoQuality

// Why and how far to step down.
struct StepDownRequest {
    std::string reason;
    std::optional<long long> maxBitRate;
    bool operator==(const StepDownRequest&) const = default;
};

// The newest delivery speeds of one stream, in bits per second.
class DeliverySpeeds {
public:
    // False (and nothing kept) for a sample of 0.02 s or less.
    bool add(int64_t bytes, double seconds);
    size_t count() const { return speeds_.size(); }
    // The middle sample (for an even count, the upper of the two middle ones); 0 when empty.
    double median() const;
    // The median in Mbit/s with one decimal.
    double mbps() const;
    // Asks for a lower step when, with at least 3 samples, the median is below 1.25 × (the
    // stream's bit rate + 192 kbit/s of audio); the cap is 0.7 × the median.
    std::optional<StepDownRequest> stepDown(long long streamBitRate) const;
    void clear() { speeds_.clear(); }

private:
    std::vector<double> speeds_;
};

// The TV's stalls during one stream: two counted within 120 s, or one longer than 7 s, call for a
// lower step. Times are seconds on any one clock.
class StallWatch {
public:
    // Whether a BUFFERING report may count as a stall now.
    struct Context {
        bool automatic = false;
        bool hasPlayed = false;
        double sinceSeek = 0;
        double sinceStreamStart = 0;
    };
    // After every PLAYING, PAUSED (began false) or BUFFERING (began true) report.
    std::optional<StepDownRequest> note(bool began, const Context& context, double now);
    // At each poll tick: a stall open for more than 7 s is closed and asks for a step.
    std::optional<StepDownRequest> longStall(double now);
    bool open() const { return began_.has_value(); }
    void clear();

private:
    std::vector<double> stalls_;
    std::optional<double> began_;
};

}  // namespace mira
