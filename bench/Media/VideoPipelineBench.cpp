// The picture path at 1080p60 and 2160p60: screen capture (private X server, moving content)
// + scaling/conversion to NV12 + H.264 encoding. The conversion alone runs too, libswscale as
// the capture once used it against the scaler's one-pass path. Reports the frames per second that come out
// of the encoder, this process's CPU time per frame (all threads) and the machine's load
// average. A convert + encode run on a synthetic moving picture shows the cost without the X
// server; the Wayland run takes the same moving picture from a PipeWire stream instead.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "Media/ScreenCapture.h"
#include "Media/VideoEncoder.h"
#include "Platform/Codec/Scaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#if __has_include("Kit/Xvfb.h")
#include "Kit/WaylandDesktop.h"
#include "Kit/Xvfb.h"
#define MIRA_HAVE_XVFB 1
#endif

using namespace mira;

namespace {
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int heightOf(const benchmark::State& state) { return int(state.range(0)); }
int widthOf(const benchmark::State& state) { return heightOf(state) * 16 / 9; }
int bitrateOf(int h) { return h > 1080 ? 20'000'000 : 10'000'000; }

void report(benchmark::State& state, long frames, double wall, double cpu) {
    state.counters["fps"] = double(frames) / wall;
    state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / double(frames) : 0;
    state.counters["cores"] = cpu / wall;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// The moving picture of the two capture runs: two flat halves, a top-left corner whose shade
// changes and a white bar that jumps an eighth of the width each frame (eight steps in all).
constexpr uint32_t kLeft = 0x283040, kRight = 0x403028;

// A moving desktop-like picture: a flat background, a quarter of fine detail (like text) and
// a bright bar sweeping across.
void paint(std::vector<uint8_t>& px, int w, int h, long n) {
    int bar = int((n * 16) % w);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = px.data() + size_t(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            uint8_t v = 40;
            if (x < w / 2 && y < h / 2) v = ((x / 3 + y / 5) % 4 == 0) ? 230 : 250;
            if (x >= bar && x < bar + 200 && y > h / 3) v = 255;
            row[4 * x] = v;
            row[4 * x + 1] = v;
            row[4 * x + 2] = uint8_t(v / 2 + 60);
        }
    }
}
}  // namespace

static void BM_ConvertEncode(benchmark::State& state) {
    const int w = widthOf(state), h = heightOf(state), seconds = 3;
    std::vector<std::vector<uint8_t>> pictures(8, std::vector<uint8_t>(size_t(w) * h * 4));
    for (size_t i = 0; i < pictures.size(); ++i) paint(pictures[i], w, h, long(i));
    auto encoder = std::make_shared<VideoEncoder>(w, h, 60, bitrateOf(h));
    std::atomic<long> out{0};
    encoder->onFrame = [&](Bytes, bool, double) { ++out; };
    Scaler scaler(h > 1080 ? 4 : 1);
    auto pool = PixelBufferPool::make(w, h);
    for (auto _ : state) {
        double cpu0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        // Paced at 60 frames a second, like a capture.
        for (long n = 0; n < 60L * seconds; ++n) {
            auto due = t0 + std::chrono::microseconds(n * 1000000 / 60);
            std::this_thread::sleep_until(due);
            auto buf = pool->get();
            scaler.convert(pictures[size_t(n) % pictures.size()].data(), w, h, w * 4, *buf);
            encoder->encode(buf, double(n) / 60.0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.1;
        report(state, out.load(), wall, cpuSeconds() - cpu0);
    }
    encoder->invalidate();
}
BENCHMARK(BM_ConvertEncode)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion alone, a grabbed BGRX frame into NV12 of the same size, as fast as it goes.
// Content does not change its cost (no branch depends on it); noise keeps it honest anyway.
namespace {
std::vector<uint8_t> noise(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    std::mt19937 rng(1);
    for (auto& b : px) b = uint8_t(rng());
    return px;
}

int scalerThreads(int h) { return h > 1080 ? 4 : 1; }  // as the capture sets up its scaler

template <typename Convert>
void measureConversion(benchmark::State& state, Convert convert) {
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    long frames = 0;
    for (auto _ : state) {
        convert();
        ++frames;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, frames, wall, cpuSeconds() - cpu0);
    state.counters["ms_per_frame"] = wall * 1000 / double(frames);
}
}  // namespace

// libswscale as the scaler used it for equal sizes: fast bilinear, frames handed over as
// AVFrames (only that road shares the work out over its threads).
static void BM_ConvertLibswscale(benchmark::State& state) {
    const int w = widthOf(state), h = heightOf(state);
    auto px = noise(w, h);
    auto frame = PixelBufferPool::make(w, h)->get();
    SwsContext* ctx = sws_alloc_context();
    av_opt_set_int(ctx, "srcw", w, 0);
    av_opt_set_int(ctx, "srch", h, 0);
    av_opt_set_int(ctx, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(ctx, "dstw", w, 0);
    av_opt_set_int(ctx, "dsth", h, 0);
    av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(ctx, "sws_flags", SWS_FAST_BILINEAR, 0);
    av_opt_set_int(ctx, "threads", scalerThreads(h), 0);
    if (sws_init_context(ctx, nullptr, nullptr) < 0) {
        sws_freeContext(ctx);
        state.SkipWithError("libswscale could not set up the conversion");
        return;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    AVFrame* src = av_frame_alloc();
    AVFrame* dst = av_frame_alloc();
    src->format = AV_PIX_FMT_BGR0;
    src->width = dst->width = w;
    src->height = dst->height = h;
    src->data[0] = px.data();
    src->linesize[0] = w * 4;
    dst->format = AV_PIX_FMT_NV12;
    for (int i = 0; i < 2; ++i) dst->data[i] = frame->plane(i), dst->linesize[i] = frame->stride(i);
    measureConversion(state, [&] { sws_scale_frame(ctx, dst, src); });
    av_frame_free(&src);
    av_frame_free(&dst);
    sws_freeContext(ctx);
}
BENCHMARK(BM_ConvertLibswscale)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_ConvertOnePass(benchmark::State& state) {
    const int w = widthOf(state), h = heightOf(state);
    auto px = noise(w, h);
    auto frame = PixelBufferPool::make(w, h)->get();
    Scaler scaler(scalerThreads(h));
    measureConversion(state, [&] { scaler.convert(px.data(), w, h, w * 4, *frame); });
}
BENCHMARK(BM_ConvertOnePass)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef MIRA_HAVE_XVFB
// Captures the desktop into the encoder at 60 fps for `seconds` after a warm-up and reports
// what came out of the encoder and the CPU it cost.
static void measureCapture(benchmark::State& state, int w, int h, int seconds) {
    auto encoder = std::make_shared<VideoEncoder>(w, h, 60, bitrateOf(h));
    std::atomic<long> out{0};
    encoder->onFrame = [&](Bytes, bool, double) { ++out; };
    auto capture = std::make_shared<ScreenCapture>();
    capture->onFrame = [&](const PixelBufferRef& b, double t) { encoder->encode(b, t); };
    for (auto _ : state) {
        std::atomic<bool> started{false};
        capture->start(w, h, 60, [&](std::optional<Error> e) { started = !e; });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
        long out0 = out.load();
        double cpu0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        report(state, out.load() - out0, wall, cpuSeconds() - cpu0);
        state.counters["replaced"] = double(encoder->replaced());
        if (!started) state.SkipWithError("capture did not start");
    }
    capture->stop();
    encoder->invalidate();
}

static void BM_CaptureConvertEncode(benchmark::State& state) {
    const int w = widthOf(state), h = heightOf(state), seconds = 5;
    test::Xvfb x(w, h);
    if (!x.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    // The moving picture is painted by another X client, as an application would, 60 times a
    // second: the same steps as the PipeWire source's buffers.
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        auto bar = [&](long n) { return int((n % 8) * w / 8); };
        auto halves = [&](int from, int width) {
            int split = std::clamp(w / 2 - from, 0, width);
            if (split > 0) x.fillRoot(from, h / 4, split, h / 2, kLeft);
            if (width > split) x.fillRoot(from + split, h / 4, width - split, h / 2, kRight);
        };
        x.fillRoot(0, 0, w / 2, h, kLeft);
        x.fillRoot(w / 2, 0, w - w / 2, h, kRight);
        auto t0 = std::chrono::steady_clock::now();
        for (long n = 0; painting; ++n) {
            if (n > 0) halves(bar(n - 1), std::min(200, w - bar(n - 1)));
            x.fillRoot(0, 0, w / 2, h / 4, uint32_t(0x102030 + (n % 8) * 0x080808));
            x.fillRoot(bar(n), h / 4, std::min(200, w - bar(n)), h / 2, 0xffffff);
            std::this_thread::sleep_until(t0 + std::chrono::microseconds((n + 1) * 1000000 / 60));
        }
    });
    measureCapture(state, w, h, seconds);
    painting = false;
    painter.join();
}
BENCHMARK(BM_CaptureConvertEncode)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same from a Wayland desktop: the frames of a PipeWire stream handed out by the portal (a
// stand-in portal, and a source whose buffers each hold one step of the moving picture, painted
// once, so that it costs this process next to nothing per frame, as a compositor would).
static void BM_PortalCaptureConvertEncode(benchmark::State& state) {
    const int w = widthOf(state), h = heightOf(state), seconds = 5;
    test::SharedScreen shared;
    if (!shared.skipped().empty()) {
        state.SkipWithError(shared.skipped().c_str());
        return;
    }
    if (!shared.start(w, h, kLeft, kRight, {}, 60, true)) {
        state.SkipWithError("PipeWire or the portal did not start");
        return;
    }
    measureCapture(state, w, h, seconds);
}
BENCHMARK(BM_PortalCaptureConvertEncode)->Arg(1080)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
