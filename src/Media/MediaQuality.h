#pragma once
// The fixed ladder of conversion steps, the user's quality choice, and the per-TV bit rate
// that played smoothly.
#include <optional>
#include <string>
#include <vector>

namespace mira {

struct MediaRung {
    int width = 0;           // output width in pixels
    long long bitRate = 0;   // bits per second

    static const std::vector<MediaRung>& all();  // from the top: 4K, 2K, 1080p, 720p
    std::string name() const;                    // the width's class name
    bool operator==(const MediaRung&) const = default;
};

// The class name of a width: "4K", "2K", "1080p", "720p", "SD", or "".
std::string widthClassName(int width);

enum class MediaQuality { automatic, original, p2160, p1440, p1080, p720 };

// The stored text form ("auto", "original", "p2160", ...), and back; an unknown text gives none.
std::string rawValue(MediaQuality q);
std::optional<MediaQuality> mediaQualityFromRaw(const std::string& raw);
const std::vector<MediaQuality>& allMediaQualities();

// Per TV (by the media session's TV key), a bit rate that should play smoothly: "tvSmoothBitRate".
struct TVQualityMemory {
    static std::optional<long long> cap(const std::string& tvKey);
    static void remember(long long bitRate, const std::string& tvKey);
    static void forget(const std::string& tvKey);
};

}  // namespace mira
