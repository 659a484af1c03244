// Cost of one second of the computer's sound on its way to the TV: the tap's conversion to
// interleaved stereo and its time stamps, resampling 44.1 kHz to 48 kHz, and Opus (or AAC)
// encoding. "core_%" is the share of one core that real-time sound needs (target: under 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "Media/AudioEncoder.h"
#include "Media/AudioTap.h"

namespace mira {
namespace {

// One second of a stereo, music-like signal (two tones and a little noise), as
// the sound server hands it over in 10 ms blocks.
std::vector<float> second(double rate) {
    const size_t n = size_t(rate);
    std::vector<float> v(2 * n);
    uint32_t noise = 12345;
    for (size_t i = 0; i < n; ++i) {
        noise = noise * 1664525 + 1013904223;
        const double t = double(i) / rate;
        const double s = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1234 * t) +
                         0.05 * (double(noise >> 8) / double(1 << 24) - 0.5);
        v[2 * i] = float(s);
        v[2 * i + 1] = float(-s);
    }
    return v;
}

void run(benchmark::State& state, double rate, AudioEncoder::Codec codec) {
    const auto input = second(rate);
    const auto format = AudioStreamDescription::float32(rate, 2);
    const size_t block = size_t(rate / 100);
    AudioEncoder encoder(codec, 128000, 10, false);
    size_t bytes = 0;
    encoder.onFrame = [&](std::vector<uint8_t> p, int64_t, double) { bytes += p.size(); };
    auto resampler = rate == 48000 ? nullptr : Resampler::make(rate, 48000);
    BlockClock clock(rate);
    double now = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (size_t f = 0; f + block <= input.size() / 2; f += block) {
            const AudioBufferView view{input.data() + 2 * f, uint32_t(block * 8), 2};
            std::vector<float> samples = interleaveStereo({&view, 1}, format);
            now += double(block) / rate;
            const double t = clock.stamp(now, block);
            if (resampler) samples = resampler->process(samples);
            encoder.appendInterleaved(samples, t);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(bytes);
    // Each iteration is one second of sound, so seconds per iteration is the share of a core.
    state.counters["core_%"] = benchmark::Counter(100 * elapsed, benchmark::Counter::kAvgIterations);
}

void TapResampleOpus(benchmark::State& s) { run(s, 44100, AudioEncoder::Codec::opus); }
void TapOpus48k(benchmark::State& s) { run(s, 48000, AudioEncoder::Codec::opus); }
void TapResampleAac(benchmark::State& s) { run(s, 44100, AudioEncoder::Codec::aac); }
BENCHMARK(TapResampleOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(TapOpus48k)->Unit(benchmark::kMillisecond);
BENCHMARK(TapResampleAac)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mira
