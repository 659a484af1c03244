// Opus called directly must make the packets libavcodec's libopus encoder made with the same
// settings, since the TV and the rate figures were checked against those.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/Codec/AudioCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

using namespace mira;

namespace {

// Two seconds of a chord with a slow tremolo in both channels, a little apart.
std::vector<float> chord(int frames) {
    // Interleaved stereo: frame i has its left sample at 2i and its right one at 2i + 1.
    std::vector<float> s(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        // The swell runs between 0.2 and 1.0. The three partials add up to at most 0.6, so neither
        // channel reaches full scale.
        const double t = i / 48000.0, swell = 0.6 + 0.4 * std::sin(2 * M_PI * 1.5 * t);
        const double v = swell * (0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 277.2 * t) +
                                  0.1 * std::sin(2 * M_PI * 1318.5 * t));
        s[2 * size_t(i)] = float(v);
        s[2 * size_t(i) + 1] = float(0.8 * v + 0.05 * std::sin(2 * M_PI * 3520 * t));
    }
    return s;
}

// What either path produced, in a form that can be compared. The padding stays -1 if the encoder
// never opened.
struct Encoded {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> head;
    int padding = -1;
};

// Makes the reference packets. Only whole frames are sent and the encoder is not flushed at the
// end; throughAudioCodec cuts its input the same way, so packets can be compared by index.
Encoded throughLibavcodec(int64_t bitrate, int frameSize, int complexity, const std::vector<float>& in) {
    Encoded out;
    av_log_set_level(AV_LOG_FATAL);  // its notes on closing are not this test's business
    const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
    // Both early returns leave the packets empty, which the calling test reports as a missing
    // encoder.
    if (!codec) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = 48000;
    c->time_base = AVRational{1, 48000};
    c->bit_rate = bitrate;
    c->sample_fmt = AV_SAMPLE_FMT_FLT;
    c->compression_level = complexity;
    av_channel_layout_default(&c->ch_layout, 2);
    av_opt_set(c->priv_data, "application", "lowdelay", 0);
    // The option is in milliseconds, hence a double: 480 frames give 10, 120 give 2.5. Like the
    // other settings it must be in place before the encoder is opened.
    av_opt_set_double(c->priv_data, "frame_duration", frameSize / 48.0, 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    // Opening the encoder fills in the header and the padding. They are copied out because the
    // context is freed below.
    out.head.assign(c->extradata, c->extradata + c->extradata_size);
    out.padding = c->initial_padding;
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    // Here "at" counts floats, not frames, so a 480-frame block advances it by 960. A tail too
    // short for a block is dropped: with 2880 frames, 192000 floats make 33 blocks and leave 1920
    // floats unused.
    for (size_t at = 0; at + 2 * size_t(frameSize) <= in.size(); at += 2 * size_t(frameSize)) {
        f->format = AV_SAMPLE_FMT_FLT;
        f->nb_samples = frameSize;
        f->sample_rate = 48000;
        av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
        // The buffer is sized from the format, sample count and layout, so these come first. They
        // are set anew each round because av_frame_unref resets them.
        av_frame_get_buffer(f, 0);
        std::copy_n(in.data() + at, 2 * size_t(frameSize), reinterpret_cast<float*>(f->data[0]));
        // Timestamps count frames in the 1/48000 time base: the second 480-frame block starts at
        // float 960, which is pts 480.
        f->pts = int64_t(at / 2);
        avcodec_send_frame(c, f);
        av_frame_unref(f);
        while (avcodec_receive_packet(c, p) == 0) {
            out.packets.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

Encoded throughAudioCodec(int64_t bitrate, int frameSize, int complexity, const std::vector<float>& in) {
    Encoded out;
    auto codec = AudioCodec::open(AudioCodec::Kind::opus, bitrate, frameSize, complexity);
    // A failed open returns no packets, so the packet count comparison in the test fails.
    if (!codec) return out;
    auto head = (*codec)->extradata();
    out.head.assign(head.begin(), head.end());
    out.padding = (*codec)->initialPadding();
    EXPECT_EQ((*codec)->frameSize(), frameSize);
    for (size_t at = 0; at + 2 * size_t(frameSize) <= in.size(); at += 2 * size_t(frameSize)) {
        EXPECT_EQ((*codec)->send(std::span<const float>(in).subspan(at, 2 * size_t(frameSize))), 0);
        // The span only views the packet, so its bytes are copied. Draining ends on a nonzero code
        // or on an empty packet.
        std::span<const uint8_t> packet;
        while ((*codec)->receive(&packet) == 0 && !packet.empty()) out.packets.emplace_back(packet.begin(), packet.end());
    }
    return out;
}

}  // namespace

TEST(AudioCodec, OpusMakesTheSamePacketsAsLibavcodecsEncoderWithItsSettings) {
    struct Case {
        int64_t bitrate;
        int frameSize, complexity;
    };
    const Case cases[] = {
        {128000, 480, 5},  // the cast's settings
        {64000, 960, 10},  // 20 ms frames at the library's top complexity
        {0, 120, 0},       // no rate given: the usual default; 2.5 ms frames
        {510000, 2880, 3},
    };
    const auto in = chord(2 * 48000);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitrate << " bit/s, " << c.frameSize << " frames, complexity " << c.complexity);
        const Encoded want = throughLibavcodec(c.bitrate, c.frameSize, c.complexity, in);
        // Without this stop, an empty reference could match an equally empty result and the test
        // would pass having compared nothing.
        ASSERT_FALSE(want.packets.empty()) << "libavcodec's libopus encoder is missing";
        const Encoded got = throughAudioCodec(c.bitrate, c.frameSize, c.complexity, in);
        EXPECT_EQ(got.head, want.head);
        EXPECT_EQ(got.padding, want.padding);
        // The counts must agree before the loop indexes both lists. The loop then stops at the
        // first packet that differs.
        ASSERT_EQ(got.packets.size(), want.packets.size());
        for (size_t i = 0; i < got.packets.size(); ++i) ASSERT_EQ(got.packets[i], want.packets[i]) << "packet " << i;
    }
}

TEST(AudioCodec, OpusRefusesWhatItCannotEncode) {
    struct Case {
        int64_t bitrate;
        int frameSize, complexity;
    };
    // Each case changes one value of the accepted 128000, 480, 5. A rate of -1 is refused,
    // although 0 is accepted as "no rate given".
    const Case cases[] = {
        {128000, 500, 5},     // not a frame length Opus knows
        {128000, 0, 5},
        {499, 480, 5},        // under Opus's lowest rate
        {512001, 480, 5},     // over its highest for two channels
        {128000, 480, 11},    // complexity past the top
        {-1, 480, 5},
    };
    for (const auto& c : cases) {
        auto codec = AudioCodec::open(AudioCodec::Kind::opus, c.bitrate, c.frameSize, c.complexity);
        ASSERT_FALSE(codec) << c.bitrate << " " << c.frameSize << " " << c.complexity;
        EXPECT_EQ(codec.error().code, AVERROR(EINVAL));
    }
    // A short block is refused, not read past its end.
    auto codec = AudioCodec::open(AudioCodec::Kind::opus, 128000, 480, 5);
    ASSERT_TRUE(codec);
    // One frame short: 958 floats where the codec was opened for blocks of 960.
    const std::vector<float> shortBlock(2 * 479);
    EXPECT_EQ((*codec)->send(shortBlock), AVERROR(EINVAL));
}
