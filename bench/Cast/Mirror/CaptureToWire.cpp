// What a person sees: the delay from the moment the picture changes on the X server to the last
// packet of the first frame that shows the change, at a loopback "TV", and the CPU each frame
// costs. Our caster (X11 screen capture -> conversion -> H.264 -> Cast RTP, acknowledged like a
// TV) runs beside ffmpeg doing the same job the way a Linux user would (x11grab -> libx264 with
// our encoder's settings -> RTP over UDP), on the same private X server and the same moving
// picture: ours for half the window, ffmpeg for a whole one, ours for the other half.
//
// The change time is read back from the picture itself: the painter (another X client) draws a
// frame counter as black and white blocks, notes the time its drawing reached the server (the
// reply to a round trip after the last request), and the receiver decodes both streams after the
// run and reads the counter of every frame. The same reading serves both streams, so neither is
// favoured. The painter changes the picture slightly faster than 60 times a second so that its
// phase against either grabber sweeps through a whole frame period at least once in every window
// instead of sitting at one lucky or unlucky offset.
//
// Our CPU is this process's CPU time less the painter's and the TV's threads; ffmpeg's is its
// utime + stime from /proc. Both are divided by the frames that arrived at the TV in the same
// window.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <xcb/xcb.h>

#include "Cast/Mirror/MirrorPipeline.h"
#include "LoopbackUdp.h"
#include "ThreadTimes.h"
#include "Platform/Codec/H264Codec.h"
#include "Platform/Runtime/Dispatch.h"

#if __has_include("Kit/Xvfb.h")
#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/RtpTestReceiver.h"
#include "Kit/Xvfb.h"
#define MIRA_HAVE_XVFB 1
#endif

using namespace mira;

#ifdef MIRA_HAVE_XVFB
namespace {

constexpr int kFps = 60;
constexpr double kPaintRate = 60.25;  // the phase against a 60 Hz grab sweeps once every 4 s
constexpr double kWarmUp = 2.0;       // encoder start, ffmpeg's start-up, the first key frame
constexpr double kWindow = 8.0;
constexpr int64_t kBitrate = 12'000'000;  // the caster's default at every size
constexpr int kBits = 14;                 // 272 s of counter at the painting rate

double seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds; nullopt once it is gone.
std::optional<double> childCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold spaces: the fields start after its closing parenthesis.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
}

// Where the counter's blocks sit: a row near the bottom, clear of the moving bar, the cursor and
// the shaded corner. Bit i's value block, then its complement kBits blocks later.
struct CounterLayout {
    int w, h;
    int block() const { return w / 32; }
    int y() const { return h - 2 * block(); }
    int x(int index) const { return block() * (2 + index); }
};

// Another X client that changes the picture kPaintRate times a second: the moving picture of the
// capture benchmarks (two flat halves, a shaded corner, a white bar jumping an eighth of the width)
// and the frame counter. It notes when each step reached the server.
class Painter {
public:
    // still: paints the first picture only, then leaves the screen alone.
    Painter(const std::string& display, int w, int h, bool still = false) : w_(w), h_(h), still_(still) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        gc_ = xcb_generate_id(c_);
        uint32_t black = 0;
        xcb_create_gc(c_, gc_, root_, XCB_GC_FOREGROUND, &black);
        changes_.assign(size_t(1) << kBits, 0.0);
        thread_ = std::thread([this] {
            tid_ = int(gettid());
            loop();
        });
        pthread_getcpuclockid(thread_.native_handle(), &cpuClock_);
    }
    ~Painter() {
        stop();
        if (c_) xcb_disconnect(c_);
    }
    bool ok() const { return thread_.joinable() || stopped_; }
    void stop() {
        painting_ = false;
        if (thread_.joinable()) thread_.join();
        stopped_ = true;
    }
    double cpu() const { return thread_.joinable() ? seconds(cpuClock_) : 0; }
    int tid() const { return tid_; }
    // When counter n reached the X server (host clock); 0 when it never did. After stop() only.
    double changeTime(int64_t n) const { return n >= 0 && size_t(n) < changes_.size() ? changes_[size_t(n)] : 0; }

private:
    void fill(const std::vector<xcb_rectangle_t>& rects, uint32_t rgb) {
        if (rects.empty()) return;
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_poly_fill_rectangle(c_, root_, gc_, uint32_t(rects.size()), rects.data());
    }
    static xcb_rectangle_t rect(int x, int y, int w, int h) {
        return {int16_t(x), int16_t(y), uint16_t(std::max(0, w)), uint16_t(std::max(0, h))};
    }
    int bar(int64_t n) const { return int((n % 8) * w_ / 8); }
    void halves(int from, int width) {
        int split = std::clamp(w_ / 2 - from, 0, width);
        fill({rect(from, h_ / 4, split, h_ / 2)}, kLeft);
        fill({rect(from + split, h_ / 4, width - split, h_ / 2)}, kRight);
    }
    // Black blocks first, then white ones: a grab between the two requests sees a counter whose
    // value and complement disagree, which the reader throws away.
    void counter(int64_t n) {
        CounterLayout at{w_, h_};
        std::vector<xcb_rectangle_t> ones, zeros;
        for (int i = 0; i < kBits; ++i) {
            bool bit = (n >> i) & 1;
            (bit ? ones : zeros).push_back(rect(at.x(i), at.y(), at.block(), at.block()));
            (bit ? zeros : ones).push_back(rect(at.x(kBits + i), at.y(), at.block(), at.block()));
        }
        fill(zeros, 0x000000);
        fill(ones, 0xffffff);
    }
    void loop() {
        fill({rect(0, 0, w_ / 2, h_)}, kLeft);
        fill({rect(w_ / 2, 0, w_ - w_ / 2, h_)}, kRight);
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t n = 0; painting_ && size_t(n) < changes_.size(); ++n) {
            if (n > 0) halves(bar(n - 1), std::min(200, w_ - bar(n - 1)));
            fill({rect(0, 0, w_ / 2, h_ / 4)}, uint32_t(0x102030 + (n % 8) * 0x080808));
            fill({rect(bar(n), h_ / 4, std::min(200, w_ - bar(n)), h_ / 2)}, 0xffffff);
            counter(n);
            // The reply comes after the server has carried out every request before it.
            std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
            changes_[size_t(n)] = Dispatch::now();
            if (still_) {
                while (painting_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            }
            std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(int64_t(double(n + 1) * 1e9 / kPaintRate)));
        }
    }

    static constexpr uint32_t kLeft = 0x283040, kRight = 0x403028;
    const int w_, h_;
    const bool still_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::vector<double> changes_;
    std::atomic<bool> painting_{true};
    bool stopped_ = false;
    clockid_t cpuClock_{};
    std::atomic<int> tid_{0};
    std::thread thread_;
};

// One access unit as it reached the TV: Annex B bytes and the arrival of its last packet.
struct Arrived {
    Bytes data;
    double arrival = 0;
};

// The counter shown by each access unit, in order; -1 where it cannot be read.
std::vector<int64_t> readCounters(const std::vector<Arrived>& units, int w, int h) {
    std::vector<int64_t> out(units.size(), -1);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return out;
    ctx->thread_count = 4;
    ctx->thread_type = FF_THREAD_SLICE;  // frame threads would hold pictures back
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        CounterLayout at{w, h};
        auto mean = [&](int index) {
            const int b = at.block(), x0 = at.x(index) + b / 4, y0 = at.y() + b / 4;
            long sum = 0;
            for (int y = y0; y < y0 + b / 2; ++y)
                for (int x = x0; x < x0 + b / 2; ++x) sum += frame->data[0][size_t(y) * size_t(frame->linesize[0]) + size_t(x)];
            return sum / long(b / 2 * b / 2);
        };
        for (size_t i = 0; i < units.size(); ++i) {
            packet->data = const_cast<uint8_t*>(units[i].data.data());
            packet->size = int(units[i].data.size());
            packet->pts = int64_t(i);
            if (avcodec_send_packet(ctx, packet) < 0) continue;
            while (avcodec_receive_frame(ctx, frame) == 0) {
                if (frame->width == w && frame->height == h && frame->pts >= 0 && size_t(frame->pts) < out.size()) {
                    int64_t n = 0;
                    bool consistent = true;
                    for (int bit = 0; bit < kBits && consistent; ++bit) {
                        bool value = mean(bit) > 128, complement = mean(kBits + bit) > 128;
                        consistent = value != complement;
                        if (value) n |= int64_t(1) << bit;
                    }
                    if (consistent) out[size_t(frame->pts)] = n;
                }
                av_frame_unref(frame);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return out;
}

// What one run measured.
struct Run {
    std::vector<double> delays;  // sorted, seconds
    long frames = 0;             // arrived within the window
    long unreadable = 0;
    double window = 0;
    double cpu = 0;  // seconds within the window
    double loadStart = 0, loadEnd = 0;
    std::map<std::string, bench::ThreadTimes> threads;  // ours only, by thread name
    std::string error;

    // Two windows of one side as one: the measurements pooled, the load from the first start to
    // the last end.
    void add(Run other) {
        if (error.empty()) error = std::move(other.error);
        delays.insert(delays.end(), other.delays.begin(), other.delays.end());
        std::sort(delays.begin(), delays.end());
        frames += other.frames;
        unreadable += other.unreadable;
        window += other.window;
        cpu += other.cpu;
        loadEnd = other.loadEnd;
    }

    double quantile(double q) const { return delays.empty() ? 0 : delays[std::min(delays.size() - 1, size_t(double(delays.size()) * q))]; }
    double cpuMsPerFrame() const { return frames ? cpu * 1000 / double(frames) : 0; }
};

// From the arrivals and the painter's change times: the first appearance of each counter whose
// change fell within [from, to].
void measure(Run& run, const std::vector<Arrived>& units, const Painter& painter, int w, int h, double from,
             double to) {
    for (auto& u : units)
        if (u.arrival >= from && u.arrival < to) ++run.frames;
    auto counters = readCounters(units, w, h);
    int64_t newest = -1;
    for (size_t i = 0; i < units.size(); ++i) {
        int64_t n = counters[i];
        double changed = painter.changeTime(n);
        if (n < 0 || changed <= 0) {
            ++run.unreadable;
            continue;
        }
        if (n <= newest) continue;  // shown before: a person saw it then
        newest = n;
        if (changed >= from && changed < to) run.delays.push_back(units[i].arrival - changed);
    }
    std::sort(run.delays.begin(), run.delays.end());
}

// Plain RTP (RFC 3550) carrying H.264 (RFC 6184) on a loopback port: keeps every datagram with its
// arrival time and turns them into access units afterwards.
class RtpH264Receiver {
public:
    RtpH264Receiver() {
        fd_ = bench::loopbackUdpSocket(port_, 16 << 20);
        datagrams_.reserve(1 << 18);
        thread_ = std::thread([this] { loop(); });
    }
    ~RtpH264Receiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    std::vector<Arrived> accessUnits() {
        std::lock_guard lk(mu_);
        std::vector<Arrived> out;
        Arrived current;
        static const uint8_t code[4] = {0, 0, 0, 1};
        auto nal = [&](const uint8_t* p, size_t n) {
            current.data.insert(current.data.end(), code, code + 4);
            current.data.insert(current.data.end(), p, p + n);
        };
        for (auto& [arrival, d] : datagrams_) {
            if (d.size() < 13 || (d[0] >> 6) != 2 || (d[1] & 0x7f) < 96) continue;  // not H.264 media
            size_t at = 12 + 4 * size_t(d[0] & 0x0f);
            if (d[0] & 0x10) {
                if (d.size() < at + 4) continue;
                at += 4 + 4 * size_t((d[at + 2] << 8) | d[at + 3]);
            }
            if (d.size() <= at) continue;
            const uint8_t* p = d.data() + at;
            size_t n = d.size() - at;
            int type = p[0] & 0x1f;
            if (type >= 1 && type <= 23) {
                nal(p, n);
            } else if (type == 24) {  // STAP-A
                for (size_t i = 1; i + 2 <= n;) {
                    size_t len = size_t(p[i] << 8 | p[i + 1]);
                    if (i + 2 + len > n) break;
                    nal(p + i + 2, len);
                    i += 2 + len;
                }
            } else if (type == 28 && n > 2) {  // FU-A
                if (p[1] & 0x80) {
                    uint8_t header = uint8_t((p[0] & 0xe0) | (p[1] & 0x1f));
                    current.data.insert(current.data.end(), code, code + 4);
                    current.data.push_back(header);
                }
                current.data.insert(current.data.end(), p + 2, p + n);
            }
            if (d[1] & 0x80) {  // the marker: the access unit's last packet
                current.arrival = arrival;
                out.push_back(std::move(current));
                current = {};
            }
        }
        return out;
    }

private:
    void loop() {
        uint8_t buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            double now = Dispatch::now();
            std::lock_guard lk(mu_);
            datagrams_.emplace_back(now, Bytes(buf, buf + n));
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::pair<double, Bytes>> datagrams_;
    std::thread thread_;
};

// The CPU of this process less the threads that are not the caster's (the painter, the TV).
struct CasterCpu {
    const Painter& painter;
    std::atomic<bool>& tvKnown;
    clockid_t& tvClock;
    double operator()() const { return processCpu() - painter.cpu() - (tvKnown ? seconds(tvClock) : 0); }
};

void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

Run runOurs(const test::Xvfb& x, int w, int h, double window = kWindow, bool still = false) {
    Run run;
    run.loadStart = loadAverage();
    const uint32_t ssrc = 60000, tvSsrc = 1;
    const StreamKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const StreamKey mask{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    test::RtpTestReceiver tv("127.0.0.1");
    tv.addStream({ssrc, tvSsrc, key, mask});
    tv.setAutoFeedback(true);
    std::atomic<bool> tvKnown{false};
    clockid_t tvClock{};
    std::atomic<int> tvTid{0};
    tv.setOnFrame([&](const test::RtpTestReceiver::Frame&) {
        if (tvKnown) return;
        pthread_getcpuclockid(pthread_self(), &tvClock);
        tvTid = int(gettid());
        tvKnown = true;
    });

    Painter painter(x.display(), w, h, still);
    if (!painter.ok()) {
        run.error = "could not connect to the X server";
        return run;
    }
    MirrorSettings settings;  // the caster's defaults, the whole main display, no sound
    settings.audio = false;
    MirrorPipeline::Stream stream;
    stream.host = tv.host();
    stream.port = tv.port();
    stream.size = {w, h};
    stream.fps = kFps;
    stream.bitrate = kBitrate;
    stream.videoSsrc = ssrc;
    stream.videoReceiverSsrc = tvSsrc;
    stream.videoKey = key;
    stream.videoIvMask = mask;
    MirrorAudioPath::Platform silent;
    silent.restoreSpeakers = [] {};
    auto scheduler = Scheduler::system();
    auto control = scheduler->makeQueue("cast.session");
    auto pipeline = MirrorPipeline::make(settings, stream, scheduler, control, silent);
    std::atomic<int> started{0};  // 1 started, -1 failed
    pipeline->start([&](std::optional<Error> e) { started = e ? -1 : 1; });

    sleepFor(kWarmUp);
    CasterCpu cpu{painter, tvKnown, tvClock};
    double from = Dispatch::now(), cpu0 = cpu();
    auto threads0 = bench::threadTimes();
    sleepFor(window);
    double to = Dispatch::now();
    run.cpu = cpu() - cpu0;
    run.threads = bench::threadCostsByName(threads0, bench::threadTimes(), [&](int tid, const bench::ThreadTimes&) {
        return tid == painter.tid() || tid == tvTid.load();
    });
    run.window = to - from;
    control->sync([&] { pipeline->stop(); });
    sleepFor(0.3);  // the last frames on their way
    painter.stop();
    run.loadEnd = loadAverage();
    if (started != 1) {
        run.error = "the screen capture did not start";
        return run;
    }
    std::vector<Arrived> units;
    for (auto& f : tv.frames()) units.push_back({std::move(f.data), f.arrival});
    measure(run, units, painter, w, h, from, to);
    return run;
}

std::string x264Params(int w, int h) {
    std::string params = "repeat-headers=1:8x8dct=1";
    if (int n = h264LookaheadThreads(w, h)) params += ":lookahead-threads=" + std::to_string(n);
    return params;
}

// Our encoder's settings in ffmpeg's words: our preset, zero-latency tuning, High profile,
// a key frame every 10 s, no B-frames, the bit rate as a cap with half a second of buffer, slice
// threads and look-ahead threads, forced key frames as IDR, parameter sets before every key
// frame, the 8x8 transform, BT.709 video range (the conversion too, not only the labels, with our
// scaler's filter at equal sizes), every grabbed frame encoded once.
std::vector<std::string> ffmpegCommand(const std::string& display, int w, int h, uint16_t port, double deadline) {
    const std::string rate = std::to_string(kBitrate), buffer = std::to_string(std::max<int64_t>(kBitrate / 2, 200000));
    return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-fflags", "nobuffer",
            "-f", "x11grab", "-framerate", std::to_string(kFps), "-video_size", std::to_string(w) + "x" + std::to_string(h),
            "-draw_mouse", "1", "-i", display,
            "-t", std::to_string(int(deadline)), "-an", "-fps_mode", "passthrough",
            "-vf", "scale=flags=fast_bilinear:out_color_matrix=bt709:out_range=tv,format=nv12",
            "-c:v", "libx264", "-preset", h264Preset(w, h), "-tune", "zerolatency",
            "-profile:v", "high", "-g", std::to_string(kFps * 10), "-bf", "0",
            "-b:v", rate, "-maxrate", rate, "-bufsize", buffer,
            "-threads", std::to_string(h264Threads(w, h)),
            "-forced-idr", "1", "-x264-params", x264Params(w, h),
            "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
            "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1400&rtcpport=" + std::to_string(port)};
}

Run runFfmpeg(const test::Xvfb& x, int w, int h) {
    Run run;
    run.loadStart = loadAverage();
    RtpH264Receiver tv;
    Painter painter(x.display(), w, h);
    if (!painter.ok()) {
        run.error = "could not connect to the X server";
        return run;
    }
    test::TempDir dir("mira-ffbench-");
    const double deadline = kWarmUp + kWindow + 20;  // ffmpeg ends itself should we not
    test::ChildProcess ffmpeg(ffmpegCommand(x.display(), w, h, tv.port(), deadline), {}, dir.path() / "ffmpeg.log");
    sleepFor(kWarmUp);
    auto cpu0 = childCpu(ffmpeg.pid());
    double from = Dispatch::now();
    sleepFor(kWindow);
    double to = Dispatch::now();
    auto cpu1 = childCpu(ffmpeg.pid());
    bool alive = ffmpeg.running();
    ffmpeg.signal(SIGTERM);  // ffmpeg finishes its output and exits
    if (!ffmpeg.wait(5)) ffmpeg.stop();
    sleepFor(0.3);
    painter.stop();
    run.loadEnd = loadAverage();
    if (!alive || !cpu0 || !cpu1) {
        std::string log = test::readText(dir.path() / "ffmpeg.log");
        run.error = "ffmpeg stopped early: " + log.substr(0, 300);
        return run;
    }
    run.cpu = *cpu1 - *cpu0;
    run.window = to - from;
    measure(run, tv.accessUnits(), painter, w, h, from, to);
    return run;
}

bool haveFfmpeg() { return test::runProgram({"ffmpeg", "-hide_banner", "-version"}, nullptr, 20) == 0; }

void describe(benchmark::State& state, const std::string& prefix, const Run& run) {
    state.counters[prefix + "median_ms"] = run.quantile(0.5) * 1000;
    state.counters[prefix + "p99_ms"] = run.quantile(0.99) * 1000;
    state.counters[prefix + "max_ms"] = run.delays.empty() ? 0 : run.delays.back() * 1000;
    state.counters[prefix + "frames"] = double(run.frames);
    state.counters[prefix + "fps"] = run.window > 0 ? double(run.frames) / run.window : 0;
    state.counters[prefix + "cpu_ms_per_frame"] = run.cpuMsPerFrame();
    state.counters[prefix + "load_start"] = run.loadStart;
    state.counters[prefix + "load_end"] = run.loadEnd;
}

void print(const char* who, int h, const Run& run) {
    std::printf("%-7s %4dp60  delay median %6.2f ms  p99 %6.2f ms  max %6.2f ms  measured %4zu  unreadable %3ld  "
                "frames %4ld  fps %5.1f  cpu %6.2f ms/frame  load %.2f -> %.2f\n",
                who, h, run.quantile(0.5) * 1000, run.quantile(0.99) * 1000,
                run.delays.empty() ? 0.0 : run.delays.back() * 1000, run.delays.size(), run.unreadable, run.frames,
                run.window > 0 ? double(run.frames) / run.window : 0, run.cpuMsPerFrame(), run.loadStart, run.loadEnd);
    std::fflush(stdout);
}

struct Desktop {
    test::ScopedEnvironment session{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", std::nullopt}};
    test::Xvfb x;
    Desktop(int w, int h) : x(w, h) {}
};

// Ours alone: the delay a person sees, its spread, the frame rate reached, the cost of each thread.
void BM_CaptureToWire(benchmark::State& state) {
    const int h = int(state.range(0)), w = h * 16 / 9;
    av_log_set_level(AV_LOG_QUIET);
    Desktop desktop(w, h);
    if (!desktop.x.ok()) return state.SkipWithError("Xvfb is missing or did not start");
    for (auto _ : state) {
        Run ours = runOurs(desktop.x, w, h);
        if (!ours.error.empty()) return state.SkipWithError(ours.error.c_str());
        if (ours.delays.empty()) return state.SkipWithError("no frame could be read back");
        describe(state, "", ours);
        print("ours", h, ours);
        bench::printThreadCosts(ours.threads, ours.window);
    }
}
BENCHMARK(BM_CaptureToWire)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ours on a screen where nothing moves: what a cast of a still desktop costs, in % of one core
// (the still-screen refresh and every timer included).
void BM_StillDesktop(benchmark::State& state) {
    const int h = int(state.range(0)), w = h * 16 / 9;
    av_log_set_level(AV_LOG_QUIET);
    Desktop desktop(w, h);
    if (!desktop.x.ok()) return state.SkipWithError("Xvfb is missing or did not start");
    for (auto _ : state) {
        Run ours = runOurs(desktop.x, w, h, kWindow, true);
        if (!ours.error.empty()) return state.SkipWithError(ours.error.c_str());
        double percent = ours.window > 0 ? ours.cpu / ours.window * 100 : 0;
        state.counters["core_%"] = percent;
        state.counters["frames_per_s"] = ours.window > 0 ? double(ours.frames) / ours.window : 0;
        state.counters["load_start"] = ours.loadStart;
        state.counters["load_end"] = ours.loadEnd;
        std::printf("still   %4dp60  cpu %5.2f %% of a core  frames/s %5.2f  load %.2f -> %.2f\n", h, percent,
                    ours.window > 0 ? double(ours.frames) / ours.window : 0, ours.loadStart, ours.loadEnd);
        bench::printThreadCosts(ours.threads, ours.window);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_StillDesktop)->Arg(1080)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ours, ffmpeg, ours again on the same server and picture, so that a load that rises or falls
// through the run weighs on both sides alike; the ratios are ours / ffmpeg's.
void BM_VersusFfmpeg(benchmark::State& state) {
    const int h = int(state.range(0)), w = h * 16 / 9;
    av_log_set_level(AV_LOG_QUIET);
    if (!haveFfmpeg()) return state.SkipWithError("ffmpeg is missing");
    Desktop desktop(w, h);
    if (!desktop.x.ok()) return state.SkipWithError("Xvfb is missing or did not start");
    for (auto _ : state) {
        Run ours = runOurs(desktop.x, w, h, kWindow / 2);
        if (!ours.error.empty()) return state.SkipWithError(ours.error.c_str());
        Run theirs = runFfmpeg(desktop.x, w, h);
        if (!theirs.error.empty()) return state.SkipWithError(theirs.error.c_str());
        ours.add(runOurs(desktop.x, w, h, kWindow / 2));
        if (!ours.error.empty()) return state.SkipWithError(ours.error.c_str());
        if (ours.delays.empty() || theirs.delays.empty()) return state.SkipWithError("no frame could be read back");
        describe(state, "ours_", ours);
        describe(state, "ffmpeg_", theirs);
        double cpuRatio = theirs.cpuMsPerFrame() > 0 ? ours.cpuMsPerFrame() / theirs.cpuMsPerFrame() : 0;
        double delayRatio = ours.quantile(0.5) / theirs.quantile(0.5);
        double spread = ours.quantile(0.99) / ours.quantile(0.5);
        state.counters["cpu_ratio"] = cpuRatio;
        state.counters["delay_median_ratio"] = delayRatio;
        state.counters["ours_p99_over_median"] = spread;
        print("ours", h, ours);
        print("ffmpeg", h, theirs);
        std::printf("ratio   %4dp60  cpu/frame %.2f  delay median %.2f  ours p99/median %.2f\n", h, cpuRatio,
                    delayRatio, spread);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_VersusFfmpeg)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
#endif
