#include <gtest/gtest.h>

#include <cmath>

#include "AudioSignal.h"
#include "Kit/ChildProcess.h"
#include "Media/AudioEncoder.h"

namespace mira {
namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    int64_t index;
    double anchor;
};

void collect(AudioEncoder& enc, std::vector<Packet>& out) {
    enc.onFrame = [&out](std::vector<uint8_t> p, int64_t index, double anchor) {
        out.push_back({std::move(p), index, anchor});
    };
}

// Feeds `samples` in blocks of `block` frames, each stamped with its true time from `t0`.
void feed(AudioEncoder& enc, std::span<const float> samples, size_t block, double t0) {
    for (size_t f = 0; 2 * f < samples.size(); f += block) {
        const size_t n = std::min(block, samples.size() / 2 - f);
        enc.appendInterleaved(samples.subspan(2 * f, 2 * n), t0 + double(f) / 48000);
    }
}

std::vector<int64_t> indexes(const std::vector<Packet>& packets) {
    std::vector<int64_t> v;
    for (const auto& p : packets) v.push_back(p.index);
    return v;
}

TEST(AudioEncoder, FrameSizeFollowsCodecAndRejectsOpusDurationsItCannotEncode) {
    struct Case {
        AudioEncoder::Codec codec;
        int frameMs;
        int frameSize;
    } cases[] = {
        {AudioEncoder::Codec::opus, 10, 480}, {AudioEncoder::Codec::opus, 20, 960},
        {AudioEncoder::Codec::opus, 5, 240},  {AudioEncoder::Codec::opus, 60, 2880},
        {AudioEncoder::Codec::opus, 0, 480},  {AudioEncoder::Codec::opus, -20, 480},
        {AudioEncoder::Codec::opus, 7, 480},  {AudioEncoder::Codec::opus, 2, 480},
        {AudioEncoder::Codec::aac, 10, 1024}, {AudioEncoder::Codec::aac, 0, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(AudioEncoder::name(c.codec)) + " " + std::to_string(c.frameMs) + " ms");
        AudioEncoder enc(c.codec, 128000, c.frameMs, false);
        EXPECT_EQ(enc.frameSize(), c.frameSize);
        std::vector<Packet> packets;
        collect(enc, packets);
        // Half a second must come out as packets (a zero-length frame would never finish).
        auto tone = test::stereoTone(440, 0.3, 0.5, 48000);
        feed(enc, tone, 441, 10.0);
        ASSERT_GE(packets.size(), size_t(24000 / c.frameSize) - 2);
        for (size_t i = 1; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].index - packets[i - 1].index, c.frameSize);
        }
    }
}

// Opus's higher complexities run an analysis that spends far above the bit rate asked on
// music; the encoder's complexity keeps a chord with a little noise close to the 128 kbps it
// is given.
TEST(AudioEncoder, OpusKeepsMusicCloseToItsBitRate) {
    AudioEncoder enc(AudioEncoder::Codec::opus, 128000, 10, false);
    std::vector<Packet> packets;
    collect(enc, packets);
    constexpr double seconds = 3;
    auto music = test::stereoTone(261.6, 0.15, seconds, 48000);
    for (double hz : {329.6, 392.0, 523.3}) {
        const auto note = test::stereoTone(hz, 0.1, seconds, 48000);
        for (size_t i = 0; i < music.size(); ++i) music[i] += note[i];
    }
    uint32_t noise = 12345;
    for (size_t i = 0; i < music.size(); i += 2) {  // a short burst every quarter second
        noise = noise * 1664525 + 1013904223;
        const float burst = (i / 2) % 12000 < 1440 ? 0.15f * (float(noise >> 8) / float(1 << 24) - 0.5f) : 0.0f;
        music[i] += burst;
        music[i + 1] -= burst;
    }
    feed(enc, music, 480, 10.0);
    size_t bytes = 0;
    for (const auto& p : packets) bytes += p.bytes.size();
    ASSERT_GT(packets.size(), 250u);
    const double kbps = double(bytes) * 8 / (double(packets.size()) * 10);
    EXPECT_LT(kbps, 128 * 1.05);  // about 140 at the top complexity
}

TEST(AudioEncoder, CreationFailureIsAnAudioEncoderError) {
    for (auto codec : {AudioEncoder::Codec::opus, AudioEncoder::Codec::aac}) {
        try {
            AudioEncoder enc(codec, -1, 10, false);
            FAIL() << "a negative bit rate was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain, "AudioEncoder");
            EXPECT_LT(e.code, 0);
            EXPECT_EQ(std::string(e.what()), std::string("Could not create ") + AudioEncoder::name(codec) +
                                                 " encoder (" + std::to_string(e.code) + ")");
        }
    }
}

// Irregular blocks with time stamps jittering by a few milliseconds: every packet carries
// the first block's time as anchor, and indexes step by exactly one frame.
TEST(AudioEncoder, IndexesStepByOneFrameUnderJitter) {
    for (auto codec : {AudioEncoder::Codec::opus, AudioEncoder::Codec::aac}) {
        SCOPED_TRACE(AudioEncoder::name(codec));
        AudioEncoder enc(codec, 128000, 20, false);
        std::vector<Packet> packets;
        collect(enc, packets);
        auto tone = test::stereoTone(1000, 0.3, 2.0, 48000);
        const size_t sizes[] = {441, 512, 1000, 137, 960};
        size_t f = 0, k = 0;
        while (2 * f < tone.size()) {
            const size_t n = std::min(sizes[k % 5], tone.size() / 2 - f);
            const double jitter = (k % 3 == 1 ? -0.006 : k % 3 == 2 ? 0.004 : 0.0);
            enc.appendInterleaved(std::span<const float>(tone).subspan(2 * f, 2 * n), 50.0 + double(f) / 48000 + jitter);
            f += n;
            ++k;
        }
        ASSERT_GT(packets.size(), 10u);
        EXPECT_EQ(packets[0].index, -enc.primingFrames());
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].anchor, 50.0);
            if (i) {
                EXPECT_EQ(packets[i].index - packets[i - 1].index, enc.frameSize());
            }
        }
    }
}

// A second 100 ms block arrives off the timeline by `offset` samples: each block goes where its
// time says. A gap up to 40 ms is filled with silence, a longer one starts the timeline anew at
// the block; a block that overlaps the timeline never steps back: the overlap is dropped.
TEST(AudioEncoder, BlocksGoWhereTheirTimeSaysButNeverBack) {
    auto frames = [](int64_t first, int count) {
        std::vector<int64_t> v;
        for (int i = 0; i < count; ++i) v.push_back(first + 480 * i);
        return v;
    };
    struct Case {
        int64_t offset;
        std::vector<int64_t> secondBlock;  // indexes of the second block's packets, priming aside
    } cases[] = {
        {0, frames(4800, 10)},     {1, frames(4800, 10)},    {-1, frames(4800, 10)},
        {1440, frames(4800, 13)},  {1920, frames(4800, 14)}, {-1920, frames(4800, 6)},
        {2400, frames(7200, 10)},  {-2400, frames(4800, 5)}, {-6000, {}},
    };
    auto tone = test::stereoTone(1000, 0.3, 0.1, 48000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        AudioEncoder enc(AudioEncoder::Codec::opus, 96000, 10, false);
        std::vector<Packet> packets;
        collect(enc, packets);
        const double t0 = 7.25;
        enc.appendInterleaved(tone, t0);
        ASSERT_EQ(packets.size(), 10u);
        enc.appendInterleaved(tone, t0 + double(4800 + c.offset) / 48000);
        std::vector<int64_t> second;
        for (size_t i = 10; i < packets.size(); ++i) second.push_back(packets[i].index + enc.primingFrames());
        EXPECT_EQ(second, c.secondBlock);
    }
}

// The TV plays each packet from its time on: the label must be the time of the first sample a
// decoder gives back, which lags the input by the codec's priming. A tone that starts at a known
// time is found at that time in the decoded packets placed by their labels.
TEST(AudioEncoder, LabelsAreTheTimesOfTheDecodedSound) {
    for (auto codec : {AudioEncoder::Codec::opus, AudioEncoder::Codec::aac}) {
        SCOPED_TRACE(AudioEncoder::name(codec));
        AudioEncoder enc(codec, 128000, 10, true);
        EXPECT_GT(enc.primingFrames(), 0);
        std::vector<Packet> packets;
        collect(enc, packets);
        const size_t onset = 24100;  // the tone starts here on the timeline
        std::vector<float> sound(2 * onset, 0.0f);
        auto tone = test::stereoTone(1000, 0.5, 0.5, 48000);
        sound.insert(sound.end(), tone.begin(), tone.end());
        feed(enc, sound, 441, 20.0);
        std::vector<std::vector<uint8_t>> raw;
        for (const auto& p : packets) raw.push_back(p.bytes);
        test::TempDir dir;
        const auto file = dir.path() / (codec == AudioEncoder::Codec::opus ? "t.ogg" : "t.aac");
        if (codec == AudioEncoder::Codec::opus)
            test::writeOggOpus(file, raw, enc.frameSize());  // no pre-skip: every decoded sample
        else
            test::writeConcatenated(file, raw);
        auto left = test::channelOf(test::decodeWithFfmpeg(file), 0);
        size_t heard = 0;
        while (heard < left.size() && std::fabs(left[heard]) < 0.25f) ++heard;
        ASSERT_LT(heard, left.size());
        const size_t packet = heard / size_t(enc.frameSize());
        ASSERT_LT(packet, packets.size());
        const int64_t at = packets[packet].index + int64_t(heard % size_t(enc.frameSize()));
        // A quarter of the amplitude is reached 4 samples into the tone.
        EXPECT_NEAR(double(at), double(onset + 4), 24);
    }
}

// AAC holds a frame before its first packet: the queued index of the oldest frame labels
// each packet, so a resync still gives every frame its own index, in order.
TEST(AudioEncoder, AacQueuedIndexesSurviveAResync) {
    AudioEncoder enc(AudioEncoder::Codec::aac, 128000, 10, false);
    std::vector<Packet> packets;
    collect(enc, packets);
    auto tone = test::stereoTone(1000, 0.3, 0.5, 48000);
    feed(enc, tone, 1024, 3.0);  // 23 frames + 448 frames left in the FIFO
    const double late = 3.0 + 0.5 + 0.1;  // 100 ms after the timeline's end
    feed(enc, tone, 1024, late);
    std::vector<int64_t> want;
    for (int64_t i = 0; i < 23; ++i) want.push_back(i * 1024 - 1024);
    for (int64_t i = 0; i < 23; ++i) want.push_back(std::llround((late - 3.0) * 48000) + i * 1024 - 1024);
    auto got = indexes(packets);
    ASSERT_GE(got.size(), 40u);
    want.resize(got.size());
    EXPECT_EQ(got, want);
}

TEST(AudioEncoder, CaptureBuffersAreAcceptedOnlyAsFloat48k) {
    AudioEncoder enc(AudioEncoder::Codec::opus, 96000, 10, false);
    std::vector<Packet> packets;
    collect(enc, packets);
    auto tone = test::stereoTone(500, 0.3, 0.02, 48000);  // 960 frames
    auto left = test::channelOf(tone, 0);
    auto buffer = [&](AudioStreamDescription d, double pts) {
        AudioSampleBuffer b;
        b.format = d;
        if (d.isPlanar())
            b.buffers = {{left.data(), uint32_t(left.size() * 4), 1}, {left.data(), uint32_t(left.size() * 4), 1}};
        else
            b.buffers = {{tone.data(), uint32_t(tone.size() * 4), 2}};
        b.numSamples = left.size();
        b.pts = pts;
        return b;
    };
    auto int16 = AudioStreamDescription::float32(48000, 2);
    int16.formatFlags = 0xC;  // signed integer, packed
    int16.bitsPerChannel = 16;
    AudioSampleBuffer noFormat = buffer(AudioStreamDescription::float32(48000, 2), 1.0);
    noFormat.format.reset();
    AudioSampleBuffer empty = buffer(AudioStreamDescription::float32(48000, 2), 1.5);
    empty.numSamples = 0;

    testing::internal::CaptureStdout();
    enc.append(buffer(AudioStreamDescription::float32(44100, 2), 1.0));
    enc.append(buffer(int16, 2.0));
    enc.append(noFormat);
    enc.append(empty);
    enc.appendInterleaved(std::span<const float>(tone).first(1), 2.5);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(packets.empty());
    // Logged once, with the whole description of the first refused buffer.
    EXPECT_NE(log.find("Unsupported audio format: mSampleRate: 44100, mFormatID: 1819304813"), std::string::npos) << log;
    EXPECT_NE(log.find("mBitsPerChannel: 32"), std::string::npos);
    EXPECT_EQ(log.find("Unsupported", log.find("Unsupported") + 1), std::string::npos) << log;

    // Nothing above touched the timeline: the first good buffer anchors it (planar works too).
    enc.append(buffer(AudioStreamDescription::float32(48000.4, 2, true), 3.0));
    enc.append(buffer(AudioStreamDescription::float32(48000, 2), 3.02));
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].index, -enc.primingFrames());
    EXPECT_EQ(packets[3].index, 1440 - enc.primingFrames());
    for (const auto& p : packets) EXPECT_EQ(p.anchor, 3.0);
}

TEST(AudioEncoder, AdtsHeaderFramesAacLcStereo48k) {
    EXPECT_EQ(AudioEncoder::adtsHeader(200), (std::vector<uint8_t>{0xFF, 0xF1, 0x4C, 0x80, 0x19, 0xFF, 0xFC}));
    EXPECT_EQ(AudioEncoder::adtsHeader(8184)[3], 0x83);  // the 13-bit length's top bits

    AudioEncoder enc(AudioEncoder::Codec::aac, 128000, 10, true);
    std::vector<Packet> packets;
    collect(enc, packets);
    feed(enc, test::stereoTone(1000, 0.3, 1.0, 48000), 480, 1.0);
    ASSERT_GT(packets.size(), 40u);
    for (const auto& p : packets) {
        ASSERT_GT(p.bytes.size(), 7u);
        EXPECT_EQ(((p.bytes[3] & 3) << 11 | p.bytes[4] << 3 | p.bytes[5] >> 5), int(p.bytes.size()));
    }
    test::TempDir dir;
    std::vector<std::vector<uint8_t>> raw;
    for (auto& p : packets) raw.push_back(p.bytes);
    test::writeConcatenated(dir.path() / "tone.aac", raw);
    std::string out;
    ASSERT_EQ(test::runProgram({"ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name,profile,sample_rate,channels", "-of", "default=nw=1",
                                (dir.path() / "tone.aac").string()},
                               &out),
              0);
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    EXPECT_NE(out.find("profile=LC"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=2"), std::string::npos) << out;
}

// What the encoder makes decodes back to the tone it was given.
TEST(AudioEncoder, PacketsDecodeToTheTone) {
    struct Case {
        AudioEncoder::Codec codec;
        bool adts;
    } cases[] = {{AudioEncoder::Codec::opus, false}, {AudioEncoder::Codec::aac, true}, {AudioEncoder::Codec::aac, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(AudioEncoder::name(c.codec)) + (c.adts ? "+adts" : ""));
        AudioEncoder enc(c.codec, 128000, 10, c.adts);
        std::vector<std::vector<uint8_t>> raw;
        enc.onFrame = [&](std::vector<uint8_t> p, int64_t, double) {
            if (enc.codec() == AudioEncoder::Codec::aac && !enc.adts()) {
                auto h = AudioEncoder::adtsHeader(p.size());
                p.insert(p.begin(), h.begin(), h.end());
            }
            raw.push_back(std::move(p));
        };
        auto tone = test::stereoTone(1000, 0.5, 1.0, 48000);
        std::vector<float> silence(48000, 0.0f);  // 0.5 s after the tone flushes the codec
        feed(enc, tone, 1000, 0);
        feed(enc, silence, 1000, 1.0);
        test::TempDir dir;
        const auto file = dir.path() / (c.codec == AudioEncoder::Codec::opus ? "t.ogg" : "t.aac");
        if (c.codec == AudioEncoder::Codec::opus)
            test::writeOggOpus(file, raw, enc.frameSize());
        else
            test::writeConcatenated(file, raw);
        auto pcm = test::decodeWithFfmpeg(file);
        ASSERT_FALSE(pcm.empty());
        auto left = test::channelOf(pcm, 0);
        auto extent = test::findTone(left, 48000);
        ASSERT_TRUE(extent.found());
        EXPECT_NEAR(extent.seconds(48000), 1.0, 0.05);
        EXPECT_EQ(extent.longestGapMs, 0);
        auto inner = std::span<const float>(left).subspan(extent.begin + 2400, extent.end - extent.begin - 4800);
        EXPECT_NEAR(test::toneFrequency(inner, 48000), 1000, 10);
        EXPECT_NEAR(test::rmsDb(inner), 20 * std::log10(0.5 / std::sqrt(2.0)), 1.0);
    }
}

}  // namespace
}  // namespace mira
