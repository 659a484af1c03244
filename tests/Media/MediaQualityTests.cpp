// The conversion ladder a file offers, the step to fall back to, and the per-TV smooth bit rate.
#include <gtest/gtest.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "Kit/ChildProcess.h"
#include "Media/MediaProbe.h"
#include "Platform/Runtime/Defaults.h"

using namespace mira;
using nlohmann::json;
using Q = MediaQuality;

namespace {

// A file whose container and video codec are supported, so the cases differ only in width and bit
// rate.
MediaProbe videoFile(int width, long long bitRate) {
    MediaProbe p;
    p.container = "matroska,webm";
    p.videoCodec = "h264";
    p.width = width;
    // The product is taken in 64 bits because the table uses INT_MAX as a width, and nine times
    // that does not fit in an int.
    p.height = int((long long)width * 9 / 16);
    p.bitRate = bitRate;
    return p;
}

}  // namespace

// The ladder lists the conversions worth offering, best first. The choices are automatic and
// original, followed by the class of each rung.
TEST(MediaQuality, LaddersAndChoices) {
    struct Case {
        const char* what;
        MediaProbe file;
        std::vector<MediaRung> ladder;
        std::vector<Q> choices;
    };
    MediaProbe audioOnly;
    // No video codec is set, so the 320000 must not lead to any rung.
    audioOnly.container = "mp3";
    audioOnly.bitRate = 320000;
    // Has a codec but no width, so nothing can be said about its class.
    MediaProbe noWidth = videoFile(0, 8000000);
    // A rung of the file's own class is offered only if the file's bit rate is more than 1.3 times
    // the rung's. For 6 Mbps that is 7.8, so 7800000 gets none and 7800001 does. A bit rate of 0
    // fails this too. Smaller rungs go by width instead: 1580 is wide enough for the 1280 rung
    // even at 2 Mbps, 1579 is not. A rung is never wider than the file, so 1700 gives {1700,
    // 6000000}.
    const Case cases[] = {
        {"1080p at 8 Mbps", videoFile(1920, 8000000), {{1920, 6000000}, {1280, 3000000}},
         {Q::automatic, Q::original, Q::p1080, Q::p720}},
        {"1080p at 7 Mbps: 7.8 is not below 7", videoFile(1920, 7000000), {{1280, 3000000}},
         {Q::automatic, Q::original, Q::p720}},
        {"1080p at 7.8 Mbps exactly", videoFile(1920, 7800000), {{1280, 3000000}}, {Q::automatic, Q::original, Q::p720}},
        {"1080p just above", videoFile(1920, 7800001), {{1920, 6000000}, {1280, 3000000}},
         {Q::automatic, Q::original, Q::p1080, Q::p720}},
        {"4K at 40 Mbps", videoFile(3840, 40000000),
         {{3840, 16000000}, {2560, 10000000}, {1920, 6000000}, {1280, 3000000}},
         {Q::automatic, Q::original, Q::p2160, Q::p1440, Q::p1080, Q::p720}},
        {"4K of unknown bit rate", videoFile(3840, 0), {{2560, 10000000}, {1920, 6000000}, {1280, 3000000}},
         {Q::automatic, Q::original, Q::p1440, Q::p1080, Q::p720}},
        {"1700 wide", videoFile(1700, 8000000), {{1700, 6000000}, {1280, 3000000}},
         {Q::automatic, Q::original, Q::p1080, Q::p720}},
        {"1579 wide: too narrow for the 1280 rung", videoFile(1579, 2000000), {}, {Q::automatic, Q::original}},
        {"1580 wide", videoFile(1580, 2000000), {{1280, 3000000}}, {Q::automatic, Q::original, Q::p720}},
        {"1280 wide, 4 Mbps", videoFile(1280, 4000000), {{1280, 3000000}}, {Q::automatic, Q::original, Q::p720}},
        {"1280 wide, 3.9 Mbps", videoFile(1280, 3900000), {}, {Q::automatic, Q::original}},
        {"2400 wide: its own 2K class", videoFile(2400, 20000000),
         {{2400, 10000000}, {1920, 6000000}, {1280, 3000000}},
         {Q::automatic, Q::original, Q::p1440, Q::p1080, Q::p720}},
        {"SD", videoFile(720, 50000000), {}, {Q::automatic, Q::original}},
        {"audio only", audioOnly, {}, {Q::automatic, Q::original}},
        {"a video of no width", noWidth, {}, {Q::automatic, Q::original}},
        {"huge numbers", videoFile(INT_MAX, LLONG_MAX),
         {{3840, 16000000}, {2560, 10000000}, {1920, 6000000}, {1280, 3000000}},
         {Q::automatic, Q::original, Q::p2160, Q::p1440, Q::p1080, Q::p720}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.file.ladder(), c.ladder) << c.what;
        EXPECT_EQ(c.file.qualityChoices(), c.choices) << c.what;
    }
}

// The choice is matched by class, not by exact width, so p1080 finds the rung that is 1700 wide.
// Automatic and original name no rung, and the two larger classes are not on this file's ladder.
TEST(MediaQuality, AChoiceMapsToItsClass) {
    auto file = videoFile(1700, 8000000);
    EXPECT_EQ(file.rung(Q::p1080), (MediaRung{1700, 6000000}));
    EXPECT_EQ(file.rung(Q::p720), (MediaRung{1280, 3000000}));
    for (Q q : {Q::automatic, Q::original, Q::p2160, Q::p1440}) EXPECT_EQ(file.rung(q), std::nullopt) << rawValue(q);
}

// Picks the next step when playback needs a lower bit rate. Rungs below nine tenths of the current
// bit rate are candidates, and the best one within the cap wins. If the cap rules them all out,
// the lowest candidate is taken.
TEST(MediaQuality, TheStepBelow) {
    struct Case {
        const char* what;
        MediaProbe file;
        // None means the original is playing, and the file's own bit rate then sets the bound.
        std::optional<MediaRung> current;
        // The highest bit rate allowed, with the cap itself still included: 10000000 admits the 10
        // Mbps rung.
        std::optional<long long> cap;
        std::optional<MediaRung> below;
    };
    const auto fullHD = videoFile(1920, 8000000);
    const auto uhd = videoFile(3840, 40000000);
    // From the original at 8 Mbps the bound is 7.2, so 6 Mbps is next. The bound drops its
    // fraction: 3333334 gives 3000000, which the lowest rung is not below, while 3333335 gives
    // 3000001 and lets it in. A bit rate of 0 sets no bound, and LLONG_MAX must not overflow on
    // the way.
    const Case cases[] = {
        {"from 1080 with a 2 Mbps cap: nothing fits, so the lowest", fullHD, MediaRung{1920, 6000000}, 2000000,
         MediaRung{1280, 3000000}},
        {"from 1080 without a cap", fullHD, MediaRung{1920, 6000000}, std::nullopt, MediaRung{1280, 3000000}},
        {"from the lowest", fullHD, MediaRung{1280, 3000000}, std::nullopt, std::nullopt},
        {"from the original: below 7.2 Mbps", fullHD, std::nullopt, std::nullopt, MediaRung{1920, 6000000}},
        {"unknown bit rate: every rung", videoFile(3840, 0), std::nullopt, std::nullopt, MediaRung{2560, 10000000}},
        {"from 4K with a 6.5 Mbps cap", uhd, MediaRung{3840, 16000000}, 6500000, MediaRung{1920, 6000000}},
        {"a cap exactly at a rung", uhd, std::nullopt, 10000000, MediaRung{2560, 10000000}},
        {"from 2K: 9 Mbps is the bound", uhd, MediaRung{2560, 10000000}, std::nullopt, MediaRung{1920, 6000000}},
        {"a rung at 9/10 of the bound is not below it", uhd, MediaRung{1920, 3333334}, std::nullopt, std::nullopt},
        {"one more bit", uhd, MediaRung{1920, 3333335}, std::nullopt, MediaRung{1280, 3000000}},
        {"an audio file has no steps", MediaProbe{}, std::nullopt, std::nullopt, std::nullopt},
        {"a huge source bit rate", videoFile(3840, LLONG_MAX), std::nullopt, 1, MediaRung{1280, 3000000}},
        {"a current rung of no bit rate: no bound", uhd, MediaRung{1920, 0}, std::nullopt, MediaRung{3840, 16000000}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.file.rungBelow(c.current, c.cap), c.below) << c.what;
}

TEST(MediaQuality, RungsAndStoredTexts) {
    const std::vector<MediaRung> all{{3840, 16000000}, {2560, 10000000}, {1920, 6000000}, {1280, 3000000}};
    EXPECT_EQ(MediaRung::all(), all);
    std::vector<std::string> names;
    for (const auto& r : MediaRung::all()) names.push_back(r.name());
    EXPECT_EQ(names, (std::vector<std::string>{"4K", "2K", "1080p", "720p"}));

    // These texts are the stored form, so changing one would make settings saved earlier
    // unreadable. The enum's automatic is stored as "auto", and the order is that of
    // allMediaQualities.
    const std::vector<std::string> raws{"auto", "original", "p2160", "p1440", "p1080", "p720"};
    ASSERT_EQ(allMediaQualities().size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(rawValue(allMediaQualities()[i]), raws[i]);
        EXPECT_EQ(mediaQualityFromRaw(raws[i]), allMediaQualities()[i]);
    }
    // Reading back is exact: another letter case, the enum's own name or a trailing space gives
    // none rather than a guess.
    for (const char* unknown : {"", "automatic", "Auto", "p480", "p1080 "})
        EXPECT_EQ(mediaQualityFromRaw(unknown), std::nullopt) << unknown;
}

// Each test gets a new folder and so a new defaults file, which keeps one test's bit rates out of
// the next. The folder is a member, so it exists before SetUp uses its path.
class TVQualityMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { Defaults::useFileForTesting(dir.path() / "defaults.json"); }
    test::TempDir dir;
};

TEST_F(TVQualityMemoryTest, RemembersAndForgetsPerTV) {
    EXPECT_FALSE(TVQualityMemory::cap("tv-a"));
    TVQualityMemory::remember(3000000, "tv-a");
    TVQualityMemory::remember(6000000, "tv-b");
    // The latest value replaces the earlier one even though it is higher, so the memory does not
    // keep a minimum.
    TVQualityMemory::remember(10000000, "tv-b");
    EXPECT_EQ(TVQualityMemory::cap("tv-a"), 3000000);
    EXPECT_EQ(TVQualityMemory::cap("tv-b"), 10000000);
    // All TVs share one stored object, keyed by TV, so each change has to carry the other entries
    // along.
    EXPECT_EQ(Defaults::standard().object("tvSmoothBitRate"), (json{{"tv-a", 3000000}, {"tv-b", 10000000}}));

    TVQualityMemory::forget("tv-a");
    // Forgetting a TV that was never stored changes nothing.
    TVQualityMemory::forget("never-seen");
    EXPECT_FALSE(TVQualityMemory::cap("tv-a"));
    EXPECT_EQ(Defaults::standard().object("tvSmoothBitRate"), (json{{"tv-b", 10000000}}));

    // Another shape reads as empty, and the next change replaces it.
    Defaults::standard().set("tvSmoothBitRate", json{{"tv-b", "6000000"}});
    // The value is the text "6000000", not a number, and is not converted.
    EXPECT_FALSE(TVQualityMemory::cap("tv-b"));
    TVQualityMemory::remember(3000000, "tv-c");
    EXPECT_EQ(Defaults::standard().object("tvSmoothBitRate"), (json{{"tv-c", 3000000}}));
}
