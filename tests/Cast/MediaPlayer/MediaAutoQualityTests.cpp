/*
 * Checks, mostly through tables of cases, which quality step a media file is first sent to a TV
 * at, how that choice is labelled, and when a lower step is asked for. The MediaAutoQuality
 * functions work from their arguments alone, with a probe's ladder giving the steps to choose
 * from. DeliverySpeeds and StallWatch instead build up state call by call, so their table tests
 * create a fresh object for each case and feed it samples or events in order. Both answer with an
 * optional StepDownRequest, which stays empty while no lower step is needed.
 */
#include <gtest/gtest.h>

#include <climits>

#include "Cast/MediaPlayer/MediaAutoQuality.h"

using namespace mira;

namespace {

// The height is multiplied before it is divided, since 9 / 16 alone is 0 in integers: 3840 gives
// 2160. A width of 0 gives a height of 0, which the label test uses for a video of unknown size.
MediaProbe video(int width, long long bitRate) {
    MediaProbe p;
    p.container = "mov,mp4,m4a,3gp,3g2,mj2";
    p.videoCodec = "h264";
    p.width = width;
    p.height = width * 9 / 16;
    p.bitRate = bitRate;
    p.duration = 3600;
    return p;
}

// Width and bit rate of each step, highest first. These have to match what ladder() builds,
// because the expected results are compared with them by value.
const MediaRung r4K{3840, 16000000}, r2K{2560, 10000000}, r1080{1920, 6000000}, r720{1280, 3000000};

}  // namespace

TEST(MediaAutoQuality, FirstRungFromTheChoiceAndTheTVsRememberedRate) {
    const MediaProbe uhd = video(3840, 40000000);
    // The cases below assume all four steps exist, so a different ladder ends the test here
    // instead of failing many of them.
    ASSERT_EQ(uhd.ladder(), (std::vector<MediaRung>{r4K, r2K, r1080, r720}));
    const MediaProbe modest = video(3840, 6500000);
    const MediaProbe hd = video(1280, 4000000);  // its ladder has no 1080p step
    struct Case {
        const char* name;
        const MediaProbe* probe;
        bool image, tools;
        MediaQuality quality;
        std::optional<long long> cap;
        std::optional<MediaRung> expected;
    };
    const auto A = MediaQuality::automatic;
    // An empty result means no step is chosen and the file goes out as it is. A step equal to the
    // remembered rate fits, so 6 Mbps picks 1080p while 5 Mbps falls to 720p; at 1 Mbps nothing
    // fits and the lowest step is used. The modest file stays original although its 6.5 Mbps is a
    // little over the remembered 6. LLONG_MAX guards against overflow in arithmetic on the stored
    // rate.
    const Case cases[] = {
        {"auto, nothing remembered", &uhd, false, true, A, std::nullopt, std::nullopt},
        {"auto, remembered 6 Mbps", &uhd, false, true, A, 6000000, r1080},
        {"auto, remembered 5 Mbps", &uhd, false, true, A, 5000000, r720},
        {"auto, remembered below every step", &uhd, false, true, A, 1000000, r720},
        {"auto, file barely above the remembered rate", &modest, false, true, A, 6000000, std::nullopt},
        {"auto, a stored rate beyond any file", &uhd, false, true, A, LLONG_MAX, std::nullopt},
        {"original", &uhd, false, true, MediaQuality::original, 1000000, std::nullopt},
        {"a fixed step", &uhd, false, true, MediaQuality::p1080, std::nullopt, r1080},
        {"a fixed step the file lacks", &hd, false, true, MediaQuality::p1080, std::nullopt, std::nullopt},
        {"no probe", nullptr, false, true, MediaQuality::p720, 1000000, std::nullopt},
        {"a picture", &uhd, true, true, MediaQuality::p720, 1000000, std::nullopt},
        {"no tools", &uhd, false, false, MediaQuality::p720, 1000000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaAutoQuality::initialRung(c.probe, c.image, c.tools, c.quality, c.cap), c.expected);
    }
}

TEST(MediaAutoQuality, LabelsSayWhatIsSent) {
    const MediaProbe hd = video(1920, 8000000);
    MediaProbe audio;
    audio.bitRate = 256000;
    MediaProbe noWidth = video(0, 8000000);
    struct Case {
        const MediaProbe* probe;
        std::optional<MediaRung> rung;
        std::optional<std::string> label;
    };
    // With a step the label describes the step and not the file, so a 1080p file can read 2K. A
    // width of 1700 still counts as 1080p, and 3.5 Mbps is cut to 3, not rounded. Without a known
    // video width there is no label, even when a step is given.
    const Case cases[] = {
        {&hd, std::nullopt, "Original \u00B7 1080p"},
        {&hd, r2K, "2K \u00B7 10 Mbps"},
        {&hd, MediaRung{1700, 6000000}, "1080p \u00B7 6 Mbps"},
        {&hd, MediaRung{1280, 3500000}, "720p \u00B7 3 Mbps"},
        {&audio, std::nullopt, std::nullopt},
        {&noWidth, r720, std::nullopt},
        {nullptr, r720, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MediaAutoQuality::label(c.probe, c.rung), c.label);
}

TEST(MediaAutoQuality, ARejectedStreamTriesAStepAtMost6Point5Mbps) {
    const MediaProbe uhd = video(3840, 40000000);
    EXPECT_EQ(MediaAutoQuality::rejectionRung(uhd, std::nullopt), r1080);
    // The 2K step is passed over because its 10 Mbps is above the 6.5 Mbps limit. An empty result,
    // as after 720p, means no lower step is left to try.
    EXPECT_EQ(MediaAutoQuality::rejectionRung(uhd, r4K), r1080);
    EXPECT_EQ(MediaAutoQuality::rejectionRung(uhd, r1080), r720);
    EXPECT_EQ(MediaAutoQuality::rejectionRung(uhd, r720), std::nullopt);
}

TEST(MediaAutoQuality, TheEndOfARejectionAdvisesLowerQualityOnlyWhereItExists) {
    using R = MediaAutoQuality::Rejected;
    struct Case {
        const char* name;
        R rejected;
        const char* reason;
    };
    // The flags after the step are positional: a picture, a file with nothing lower to offer, and
    // missing tools. Swapping two of them still compiles but selects another message.
    const Case cases[] = {
        {"the original", R{}, "The TV couldn't play this file. Try a lower Quality, such as 1080p."},
        {"a step", R{r720}, "The TV couldn't play this file at 720p. Try a lower Quality."},
        {"a photo", R{std::nullopt, true, false, false}, "The TV couldn't show this photo."},
        {"no converter", R{std::nullopt, false, false, true},
         "The TV couldn't play this file as it is, and it can't be converted without ffmpeg and ffprobe."},
        {"a song: nothing lower", R{std::nullopt, false, true, false}, "The TV couldn't play this file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaAutoQuality::rejectionEnd(c.rejected), c.reason);
    }
}

TEST(DeliverySpeeds, MedianOfTheNewestFiveAndTheStepItAsksFor) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, double>> samples;  // bytes, seconds
        long long streamBitRate;
        double mbps;
        std::optional<StepDownRequest> step;
    };
    // One megabit is 125000 bytes, so m * 125000 bytes in one second measures as m Mbps.
    auto mbit = [](double m) { return std::pair<int64_t, double>(int64_t(m * 125000), 1.0); };
    // A request needs at least three usable samples and a median below 1.25 times the need; it
    // then asks for 70% of the median, so 3.0 Mbps gives 2100000. The need is the stream plus
    // 0.192 Mbps for audio: 6.192 * 1.25 = 7.74, and exactly that is still enough. The transfers
    // of 0.02 and 0.01 seconds are left out, leaving one sample. 2.25 is exact in binary, so it
    // really tests the rounding of a half.
    const Case cases[] = {
        {"slow for the 1080p step", {mbit(2), mbit(3), mbit(50)}, 6000000, 3.0,
         StepDownRequest{"the network delivers 3.0 Mbps", 2100000}},
        {"two samples are not enough", {mbit(2), mbit(3)}, 6000000, 3.0, std::nullopt},
        {"fast enough", {mbit(8), mbit(9), mbit(10)}, 6000000, 9.0, std::nullopt},
        {"just at 1.25 times the need", {mbit(7.74), mbit(7.74), mbit(7.74)}, 6000000, 7.7, std::nullopt},
        // For four samples the upper middle one counts.
        {"even count", {mbit(1), mbit(2), mbit(4), mbit(20)}, 6000000, 4.0,
         StepDownRequest{"the network delivers 4.0 Mbps", 2800000}},
        // Only the newest five are kept: the first slow sample is gone.
        {"oldest dropped", {mbit(1), mbit(1), mbit(1), mbit(20), mbit(20), mbit(20)}, 6000000, 20.0, std::nullopt},
        {"too short to measure", {{1000000, 0.02}, {1000000, 0.01}, mbit(1)}, 6000000, 1.0, std::nullopt},
        {"halves round away from zero", {mbit(2.25)}, 0, 2.3, std::nullopt},
        // No probe: only the audio's share is needed.
        {"nothing known of the stream", {mbit(0.1), mbit(0.1), mbit(0.1)}, 0, 0.1,
         StepDownRequest{"the network delivers 0.1 Mbps", 70000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliverySpeeds d;
        for (auto [bytes, seconds] : c.samples) d.add(bytes, seconds);
        EXPECT_DOUBLE_EQ(d.mbps(), c.mbps);
        EXPECT_EQ(d.stepDown(c.streamBitRate), c.step);
    }
}

TEST(StallWatch, TwoStallsWithin120SecondsOrOneLongerThan7) {
    using C = StallWatch::Context;
    // In order: quality is automatic, the stream has played, seconds since the last seek, seconds
    // since the start. With these values a stall counts.
    const C counts{true, true, 60, 60};
    struct Event {
        double at;
        bool began;
        C context;
        bool poll = false;  // a poll tick instead of a report
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::optional<std::string> reason;  // of the last event's request
    };
    // A request comes when the second counted stall begins, not when it ends. Starts at 100 and
    // 221 are 121 seconds apart, so the first has expired, but 221 and 230 make a new pair. The
    // limits of 8 and 10 seconds are inclusive, and a stall ignored for its context leaves the one
    // at 130 as the first. A long stall must exceed 7 seconds: 107.5 - 100 qualifies and is
    // reported as 7 s, while exactly 7 does not.
    const Case cases[] = {
        {"second stall", {{100, true, counts}, {102, false, counts}, {130, true, counts}}, "playback stalled 2 times"},
        {"one stall reported twice", {{100, true, counts}, {101, true, counts}}, std::nullopt},
        {"first stall left the window", {{100, true, counts}, {102, false, counts}, {221, true, counts}}, std::nullopt},
        {"counted again after the window", {{100, true, counts}, {101, false, counts}, {221, true, counts},
                                            {222, false, counts}, {230, true, counts}}, "playback stalled 2 times"},
        {"before the stream played", {{100, true, {true, false, 60, 60}}, {102, false, counts}, {130, true, counts}},
         std::nullopt},
        {"within 8 s of a seek", {{100, true, {true, true, 8, 60}}, {102, false, counts}, {130, true, counts}},
         std::nullopt},
        {"within 10 s of the start", {{100, true, {true, true, 60, 10}}, {102, false, counts}, {130, true, counts}},
         std::nullopt},
        {"a fixed choice", {{100, true, {false, true, 60, 60}}, {102, false, counts}, {130, true, counts}},
         std::nullopt},
        {"long stall", {{100, true, counts}, {107.5, false, counts, true}}, "playback stalled for 7 s"},
        {"seven seconds are not more", {{100, true, counts}, {107, false, counts, true}}, std::nullopt},
        {"closed before the poll", {{100, true, counts}, {101, false, counts}, {110, false, counts, true}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallWatch w;
        std::optional<StepDownRequest> last;
        for (size_t i = 0; i < c.events.size(); ++i) {
            const auto& e = c.events[i];
            // A poll passes only the time, so the began flag and context of such an event are
            // unused.
            last = e.poll ? w.longStall(e.at) : w.note(e.began, e.context, e.at);
            // Every event before the last must stay silent, or a request made too early would go
            // unnoticed.
            if (i + 1 < c.events.size()) EXPECT_FALSE(last) << "event " << i;
        }
        EXPECT_EQ(last ? std::optional(last->reason) : std::nullopt, c.reason);
        // Unlike a request from DeliverySpeeds, one from a stall names no bit rate, as no speed
        // was measured.
        if (last) EXPECT_FALSE(last->maxBitRate);
    }
}

TEST(StallWatch, ALongStallAsksOnceAndAStallOpensAfterIt) {
    StallWatch w;
    const StallWatch::Context c{true, true, 60, 60};
    EXPECT_FALSE(w.note(true, c, 100));
    EXPECT_TRUE(w.longStall(108));
    EXPECT_FALSE(w.longStall(109));
    // The long stall has to be closed once it is reported. Were it still open, the report at 110
    // would count as the same stall repeated and make no request.
    EXPECT_FALSE(w.open());
    // Still buffering after the step: a new stall, the second in the window.
    auto again = w.note(true, c, 110);
    // Stops the test before the next line reads an empty optional.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reason, "playback stalled 2 times");
}
