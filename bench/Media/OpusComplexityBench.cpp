// What Opus's complexity costs and what it buys, at the cast's settings (128 kbps stereo,
// low-delay, 10 ms frames): ten seconds of a music-like signal are encoded at each complexity,
// decoded again, and compared with the input. "core_%" is the encoder's share of one core in
// real time (thread CPU time, so a busy machine inflates it less than wall time would),
// "kbps" the bits it actually spent;
// "snr_db" the signal-to-noise ratio of the decoded sound, and "seg_snr_db" its mean over
// 20 ms segments (quiet passages count as much as loud ones).
#include <benchmark/benchmark.h>

#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "Platform/Codec/AudioCodec.h"

namespace mira {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;

// Stereo, music-like: a chord whose notes change every half second, a bass line, noise bursts
// (cymbal-like), clicks (transients) and a quiet passage, the channels not alike.
std::vector<float> music(double seconds) {
    const size_t n = size_t(seconds * kRate);
    std::vector<float> v(2 * n);
    uint32_t noise = 12345;
    const double notes[] = {261.6, 329.6, 392.0, 440.0, 523.3, 587.3, 659.3, 784.0};
    for (size_t i = 0; i < n; ++i) {
        noise = noise * 1664525 + 1013904223;
        const double t = double(i) / kRate;
        const size_t step = size_t(t * 2);
        double l = 0, r = 0;
        for (size_t k = 0; k < 3; ++k) {
            const double f = notes[(step + 2 * k) % 8];
            l += 0.12 * std::sin(2 * std::numbers::pi * f * t) + 0.04 * std::sin(2 * std::numbers::pi * 3 * f * t);
            r += 0.10 * std::sin(2 * std::numbers::pi * f * 1.002 * t + double(k));
        }
        const double bass = 0.2 * std::sin(2 * std::numbers::pi * (55.0 * double(1 + step % 3)) * t);
        const double burst = std::fmod(t, 0.25) < 0.03 ? 0.15 * (double(noise >> 8) / double(1 << 24) - 0.5) : 0;
        const double click = std::fmod(t, 0.5) < 0.0005 ? 0.5 : 0;
        const double quiet = std::fmod(t, 4.0) > 3.0 ? 0.05 : 1.0;
        v[2 * i] = float(quiet * (l + bass + burst + click));
        v[2 * i + 1] = float(quiet * (r + bass - burst + click));
    }
    return v;
}

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// libavcodec's Opus decoder, interleaved stereo float out.
std::vector<float> decode(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<float> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return out;
    c->sample_rate = kRate;
    av_channel_layout_default(&c->ch_layout, 2);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(c, codec, nullptr) == 0) {
        for (const auto& p : packets) {
            av_new_packet(pkt, int(p.size()));
            std::copy(p.begin(), p.end(), pkt->data);
            if (avcodec_send_packet(c, pkt) == 0)
                while (avcodec_receive_frame(c, frame) == 0) {
                    const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
                    for (int i = 0; i < frame->nb_samples; ++i)
                        for (int ch = 0; ch < 2; ++ch)
                            out.push_back(planar ? reinterpret_cast<const float*>(frame->data[ch])[i]
                                                 : reinterpret_cast<const float*>(frame->data[0])[2 * i + ch]);
                }
            av_packet_unref(pkt);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return out;
}

struct Quality {
    double snr = 0, segmental = 0;
};

// Compared at the decoder's delay that matches best (searched over 0 to 30 ms).
Quality compare(const std::vector<float>& in, const std::vector<float>& out) {
    Quality best{-1e9, -1e9};
    const size_t frames = std::min(in.size(), out.size()) / 2;
    const size_t skip = kRate / 10, span = frames > 2 * skip + 1440 ? frames - 2 * skip - 1440 : 0;
    for (size_t lag = 0; lag <= 1440 && span; ++lag) {
        double signal = 0, error = 0, segSum = 0, segS = 0, segE = 0;
        int segments = 0;
        for (size_t i = skip; i < skip + span; ++i)
            for (size_t ch = 0; ch < 2; ++ch) {
                const double x = in[2 * i + ch], e = x - out[2 * (i + lag) + ch];
                signal += x * x, error += e * e, segS += x * x, segE += e * e;
                if (ch == 1 && (i - skip) % 960 == 959) {
                    segSum += std::clamp(10 * std::log10((segS + 1e-12) / (segE + 1e-12)), -10.0, 60.0);
                    ++segments, segS = segE = 0;
                }
            }
        const double snr = 10 * std::log10(signal / std::max(error, 1e-12));
        if (snr > best.snr) best = {snr, segments ? segSum / segments : 0};
    }
    return best;
}

void OpusComplexity(benchmark::State& state) {
    const int complexity = int(state.range(0));
    const int64_t bitrate = state.range(1);
    constexpr double seconds = 10;
    static const std::vector<float> input = music(seconds);
    av_log_set_level(AV_LOG_ERROR);
    std::vector<std::vector<uint8_t>> packets;
    double cpu = 0;
    for (auto _ : state) {
        auto codec = AudioCodec::open(AudioCodec::Kind::opus, bitrate, kFrame, complexity);
        if (!codec) {
            state.SkipWithError("Opus could not be opened");
            return;
        }
        packets.clear();
        const double start = threadSeconds();
        for (size_t f = 0; f + kFrame <= input.size() / 2; f += kFrame) {
            (*codec)->send(std::span<const float>(input).subspan(2 * f, 2 * kFrame));
            std::span<const uint8_t> p;
            while ((*codec)->receive(&p) == 0 && !p.empty()) packets.emplace_back(p.begin(), p.end());
        }
        cpu += threadSeconds() - start;
    }
    const Quality q = compare(input, decode(packets));
    size_t bytes = 0;
    for (const auto& p : packets) bytes += p.size();
    state.counters["core_%"] = 100 * cpu / double(state.iterations()) / seconds;
    state.counters["snr_db"] = q.snr;
    state.counters["seg_snr_db"] = q.segmental;
    state.counters["kbps"] = double(bytes) * 8 / seconds / 1000;
}

// Every complexity at the cast's 128 kbps; then the top complexity at lower targets, since
// from complexity 7 on the encoder's analysis spends well above the target on tonal music: a
// fair comparison is at equal bits.
BENCHMARK(OpusComplexity)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {128000}})
    ->Args({10, 96000})
    ->Args({10, 104000})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mira
