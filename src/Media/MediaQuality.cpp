// The conversion ladder, the quality choices a file offers, and the per-TV smooth bit rate.
#include "Media/MediaQuality.h"

#include "Media/MediaProbe.h"
#include "Support/TVMirrorMemory.h"

namespace mira {

// Decides which smaller versions of a video can be offered and which one to fall back to, and
// keeps a bit rate per TV. The fixed table runs from widest to narrowest; ladder() filters it
// against the probed file, and rung(), qualityChoices() and rungBelow() work from that result, so
// they share its order. Class names link a quality choice to a step, so the width limits, table
// widths and rung names must stay in agreement.
const std::vector<MediaRung>& MediaRung::all() {
    static const std::vector<MediaRung> rungs{
        {3840, 16000000}, {2560, 10000000}, {1920, 6000000}, {1280, 3000000}};
    return rungs;
}

// The limits sit below the nominal widths, so a picture 1800 pixels wide still counts as 1080p.
// Zero or a negative width gives an empty name.
std::string widthClassName(int width) {
    if (width >= 3200) return "4K";
    if (width >= 2200) return "2K";
    if (width >= 1700) return "1080p";
    if (width >= 1100) return "720p";
    if (width > 0) return "SD";
    return "";
}

std::string MediaRung::name() const { return widthClassName(width); }

namespace {
struct QualityText {
    MediaQuality quality;
    const char* raw;
    const char* rungName;  // the ladder class it asks for; none for auto and original
};
constexpr QualityText qualityTexts[] = {
    {MediaQuality::automatic, "auto", nullptr}, {MediaQuality::original, "original", nullptr},
    {MediaQuality::p2160, "p2160", "4K"},        {MediaQuality::p1440, "p1440", "2K"},
    {MediaQuality::p1080, "p1080", "1080p"},     {MediaQuality::p720, "p720", "720p"},
};
const QualityText& textsOf(MediaQuality q) {
    for (const auto& t : qualityTexts)
        if (t.quality == q) return t;
    // A value outside the table falls back to the automatic entry, so callers get a valid
    // reference.
    return qualityTexts[0];
}
}  // namespace

std::string rawValue(MediaQuality q) { return textsOf(q).raw; }

std::optional<MediaQuality> mediaQualityFromRaw(const std::string& raw) {
    for (const auto& t : qualityTexts)
        if (raw == t.raw) return t.quality;
    return std::nullopt;
}

const std::vector<MediaQuality>& allMediaQualities() {
    static const std::vector<MediaQuality> all{MediaQuality::automatic, MediaQuality::original, MediaQuality::p2160,
                                               MediaQuality::p1440,     MediaQuality::p1080,    MediaQuality::p720};
    return all;
}

std::vector<MediaRung> MediaProbe::ladder() const {
    std::vector<MediaRung> out;
    if (!videoCodec || width <= 0) return out;
    const std::string ownClass = resolutionName();
    for (const auto& rung : MediaRung::all()) {
        // A step must be at least 300 pixels narrower than the file. Within the file's own class,
        // a step keeps the file's width and only lowers the rate, and needs a source above 1.3
        // times that rate: for 1920 pixels in class 1080p, 6000000 is offered only above 7800000.
        if (width - 300 >= rung.width)  // never overflows: width > 0
            out.push_back(rung);
        else if (rung.name() == ownClass && rung.bitRate * 13 / 10 < bitRate)
            out.push_back({width, rung.bitRate});
    }
    return out;
}

std::optional<MediaRung> MediaProbe::rung(MediaQuality quality) const {
    const char* wanted = textsOf(quality).rungName;
    if (!wanted) return std::nullopt;
    for (const auto& r : ladder())
        if (r.name() == wanted) return r;
    return std::nullopt;
}

std::vector<MediaQuality> MediaProbe::qualityChoices() const {
    std::vector<MediaQuality> out{MediaQuality::automatic, MediaQuality::original};
    for (auto q : {MediaQuality::p2160, MediaQuality::p1440, MediaQuality::p1080, MediaQuality::p720})
        if (rung(q)) out.push_back(q);
    return out;
}

std::optional<MediaRung> MediaProbe::rungBelow(const std::optional<MediaRung>& current,
                                               std::optional<long long> maxBitRate) const {
    // Without a current step the file's own rate is the limit; zero or less lets every step
    // through.
    long long bound = current ? current->bitRate : bitRate;
    std::vector<MediaRung> candidates;
    for (const auto& r : ladder()) {
        // 9/10 of the bound without overflowing on a huge bit rate read from the file.
        if (bound <= 0 || r.bitRate < bound / 10 * 9 + bound % 10 * 9 / 10) candidates.push_back(r);
    }
    if (candidates.empty()) return std::nullopt;
    // Candidates keep the ladder's falling rates, so the front is the smallest drop: from 10000000
    // the limit is 9000000, and 6000000 comes first if the ladder has it.
    if (!maxBitRate) return candidates.front();
    for (const auto& r : candidates)
        if (r.bitRate <= *maxBitRate) return r;
    // When even the lowest candidate exceeds the cap, it is still returned, so the result can be
    // above maxBitRate.
    return candidates.back();
}

namespace {
const TVIntegerMemory& smoothBitRates() {
    static const TVIntegerMemory memory("tvSmoothBitRate");
    return memory;
}
}  // namespace

std::optional<long long> TVQualityMemory::cap(const std::string& tvKey) {
    auto v = smoothBitRates().value(tvKey);
    return v ? std::optional<long long>(*v) : std::nullopt;
}

void TVQualityMemory::remember(long long bitRate, const std::string& tvKey) { smoothBitRates().set(tvKey, bitRate); }

void TVQualityMemory::forget(const std::string& tvKey) { smoothBitRates().remove(tvKey); }

}  // namespace mira
