#include <gtest/gtest.h>

#include <cmath>

#include "AudioSignal.h"
#include "Media/AudioTap.h"

namespace mira {
namespace {

using Desc = AudioStreamDescription;

TEST(InterleaveStereo, AnyFloatLayoutBecomesInterleavedStereo) {
    const std::vector<float> mono = {1, 2, 3};
    const std::vector<float> six = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    const std::vector<float> left = {1, 2, 3, 4}, right = {-1, -2};
    auto bytes = [](const std::vector<float>& v, size_t less = 0) { return uint32_t(v.size() * 4 - less); };
    struct Case {
        const char* name;
        Desc format;
        std::vector<AudioBufferView> buffers;
        std::vector<float> want;
    } cases[] = {
        {"mono is doubled", Desc::float32(48000, 1), {{mono.data(), bytes(mono), 1}}, {1, 1, 2, 2, 3, 3}},
        {"six channels keep the first two", Desc::float32(48000, 6), {{six.data(), bytes(six), 6}}, {1, 2, 11, 12}},
        {"no channel count reads as mono", Desc::float32(48000, 0), {{mono.data(), bytes(mono), 1}}, {1, 1, 2, 2, 3, 3}},
        {"a partial last frame is left out", Desc::float32(48000, 6), {{six.data(), bytes(six, 4), 6}}, {1, 2}},
        {"less than one frame", Desc::float32(48000, 6), {{six.data(), 20, 6}}, {}},
        {"no buffers", Desc::float32(48000, 2), {}, {}},
        {"interleaved without data is silent", Desc::float32(48000, 2), {{nullptr, 16, 2}}, {0, 0, 0, 0}},
        {"planar stereo", Desc::float32(48000, 2, true),
         {{left.data(), bytes(left), 1}, {left.data() + 1, 8, 1}}, {1, 2, 2, 3, 3, 0, 4, 0}},
        {"planar: a shorter right channel is not overread", Desc::float32(48000, 2, true),
         {{left.data(), bytes(left), 1}, {right.data(), bytes(right), 1}}, {1, -1, 2, -2, 3, 0, 4, 0}},
        {"planar mono is doubled", Desc::float32(48000, 1, true), {{right.data(), bytes(right), 1}}, {-1, -1, -2, -2}},
        {"planar with a missing right buffer", Desc::float32(48000, 2, true), {{right.data(), bytes(right), 1}},
         {-1, 0, -2, 0}},
        {"planar with an empty right buffer", Desc::float32(48000, 2, true),
         {{right.data(), bytes(right), 1}, {nullptr, 8, 1}}, {-1, 0, -2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interleaveStereo(c.buffers, c.format), c.want);
    }
}

// Feeds a 1 kHz tone at `from` through one resampler in uneven blocks, as a tap would.
std::vector<float> resampleInBlocks(Resampler& r, double from, double seconds) {
    auto tone = test::stereoTone(1000, 0.5, seconds, from);
    std::vector<float> out;
    const size_t sizes[] = {441, 1024, 17, 960, 0, 2048};
    for (size_t f = 0, k = 0; 2 * f < tone.size(); ++k) {
        const size_t n = std::min(sizes[k % 6], tone.size() / 2 - f);
        auto block = r.process(std::span<const float>(tone).subspan(2 * f, 2 * n));
        out.insert(out.end(), block.begin(), block.end());
        f += n;
    }
    return out;
}

TEST(Resampler, KeepsPitchLevelAndLengthAcrossBlocks) {
    for (double from : {44100.0, 32000.0, 96000.0}) {
        SCOPED_TRACE(from);
        auto r = Resampler::make(from, 48000);
        ASSERT_TRUE(r);
        EXPECT_DOUBLE_EQ(r->ratio(), 48000 / from);
        auto out = resampleInBlocks(*r, from, 2.0);
        // Only the converter's short filter delay may be missing at the end.
        EXPECT_NEAR(double(out.size() / 2), 96000.0, 200);
        auto left = test::channelOf(out, 0);
        auto inner = std::span<const float>(left).subspan(4800, left.size() - 9600);
        EXPECT_NEAR(test::toneFrequency(inner, 48000), 1000, 1);
        EXPECT_NEAR(test::rmsDb(inner), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1);
        // Block joins leave no click: the waveform never jumps more than a 1 kHz sine can.
        float worst = 0;
        for (size_t i = 1; i < inner.size(); ++i) worst = std::max(worst, std::fabs(inner[i] - inner[i - 1]));
        EXPECT_LT(worst, 0.5 * 2 * M_PI * 1000 / 48000 * 1.05);
    }
}

TEST(Resampler, EmptyBlockGivesAtMostWhatWasHeld) {
    auto r = Resampler::make(44100, 48000);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->process({}).empty());
    auto tone = test::stereoTone(1000, 0.5, 0.01, 44100);
    auto first = r->process(tone);
    auto held = r->process({});
    EXPECT_LE(first.size() / 2 + held.size() / 2, size_t(std::ceil(441 * 48000.0 / 44100)) + 1);
    EXPECT_EQ(held.size() % 2, 0u);
}

TEST(Resampler, UnusableRatesGiveNone) {
    for (auto [from, to] : {std::pair{0.0, 48000.0}, {-44100.0, 48000.0}, {44100.0, 0.0}, {NAN, 48000.0},
                            {44100.0, INFINITY}})
        EXPECT_FALSE(Resampler::make(from, to)) << from << " -> " << to;
}

// 10 ms blocks at 48 kHz; `arrivals` says when each arrived, alone (its first frame had been
// captured 10 ms before).
TEST(BlockClock, StampsFollowTheSamplesNotTheCallbackJitter) {
    auto regular = [](int n, double start, double extra = 0) {
        std::vector<double> v;
        for (int i = 0; i < n; ++i) v.push_back(start + 0.01 * (i + 1) + extra);
        return v;
    };
    struct Case {
        const char* name;
        std::vector<double> arrivals;
        std::vector<double> want;  // stamps of the blocks
    } cases[] = {
        {"prompt blocks", regular(4, 100), {100.0, 100.01, 100.02, 100.03}},
        // Block 2 waits 35 ms, then three come at once: the count is kept.
        {"a delayed callback", {100.01, 100.02, 100.065, 100.065, 100.065, 100.07}, {100, 100.01, 100.02, 100.03, 100.04, 100.05}},
        // The first block came late: the next one proves the sound started earlier.
        {"a late first block", {100.03, 100.02, 100.03}, {100.02, 100.01, 100.02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockClock clock(48000);
        std::vector<double> got;
        for (double a : c.arrivals) got.push_back(clock.stamp(a - 0.01, 480));
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << "block " << i;
    }
}

// The source was restarted half a second after three blocks: the count starts again, and the
// first block after the restart is stamped no later than the restart, however late it comes.
TEST(BlockClock, ARestartStartsTheCountAgainNoLaterThanTheRestart) {
    struct Case {
        const char* name;
        std::vector<double> capturedBy;  // of the blocks after the restart at 100.5
        std::vector<double> want;
    } cases[] = {
        {"prompt blocks", {100.5, 100.51, 100.52}, {100.5, 100.51, 100.52}},
        {"a late first block", {100.53, 100.53, 100.53}, {100.5, 100.51, 100.52}},
        {"blocks captured before the restart, handed on after it", {100.47, 100.48, 100.5}, {100.47, 100.48, 100.49}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockClock clock(48000);
        for (int i = 0; i < 3; ++i) clock.stamp(100.0 + 0.01 * i, 480);
        clock.restart(100.5);
        for (size_t i = 0; i < c.capturedBy.size(); ++i)
            EXPECT_NEAR(clock.stamp(c.capturedBy[i], 480), c.want[i], 1e-9) << "block " << i;
    }
}

// Stereo blocks that are exact zeros up to a frame with sound, with a limit of 100 frames.
TEST(LeadingSilence, SkipsTheSinksOwnSilenceUpToItsLimit) {
    struct Block {
        int frames, soundAt;  // soundAt: first frame with sound; -1 a hole, frames = all silent
        size_t wantSkipped;
        int channel = 0;  // the one that sounds
    };
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        bool heard;
    } cases[] = {
        {"sound at once", {{40, 0, 0}, {40, 0, 0}}, true},
        {"silence, then sound inside a block", {{40, 25, 25}, {40, 0, 0}}, true},
        {"silence over blocks and a hole, then sound", {{40, 40, 40}, {20, -1, 20}, {40, 10, 10}, {40, 40, 0}}, true},
        {"only the right channel sounds", {{40, 5, 5, 1}}, true},
        {"silent past the limit: the rest is kept", {{60, 60, 60}, {60, 60, 40}, {60, 10, 0}}, false},
        {"sound just past the limit", {{100, 100, 100}, {10, 0, 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeadingSilence lead(100);
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            const Block& block = c.blocks[b];
            std::vector<float> data(2 * size_t(block.frames), 0.0f);
            if (block.soundAt >= 0 && block.soundAt < block.frames)
                data[2 * size_t(block.soundAt) + size_t(block.channel)] = 0.25f;
            const float* p = block.soundAt < 0 ? nullptr : data.data();
            EXPECT_EQ(lead.skip(p, size_t(block.frames), 2), block.wantSkipped) << "block " << b;
        }
        EXPECT_FALSE(lead.active());
        EXPECT_EQ(lead.heard(), c.heard);
    }
    LeadingSilence off;
    const float sound[2] = {0, 0};
    EXPECT_EQ(off.skip(sound, 1, 2), 0u) << "a tap that does not skip";
}

// 100 ms of sound was lost after block 2: blocks are then captured 100 ms before their count.
// Only after two seconds of that does the timeline jump to them; until then every stamp stays
// early, never late.
TEST(BlockClock, FollowsLostSamplesOnlyOnceTheyStayLost) {
    BlockClock clock(48000);
    EXPECT_NEAR(clock.stamp(100.0, 480), 100.0, 1e-9);
    EXPECT_NEAR(clock.stamp(100.01, 480), 100.01, 1e-9);
    double jumped = 0;
    for (int i = 0; i < 300; ++i) {
        const double captured = 100.12 + 0.01 * i;  // block 2 + i, 100 ms after its count
        const double t = clock.stamp(captured, 480);
        EXPECT_LE(t, captured + 1e-9);
        if (!jumped && std::fabs(t - captured) < 1e-9) jumped = captured;
    }
    EXPECT_NEAR(jumped, 100.12 + 2.0, 0.011);
}

}  // namespace
}  // namespace mira
