// The computer's sound on its way to the TV inside a cast-like set-up, for ten seconds: a private
// sound server whose null sink plays a tone, the real system-audio tap, the mirroring audio path
// (resampling when the server runs at 44.1 kHz), Opus encoding and the audio RTP sender writing
// to a loopback "TV" that acknowledges what it gets. It reports the share of one core the whole path costs ("core_%", every
// thread of this process but the one that waits for the run) and how often each thread of the
// path wakes ("wake/s <thread>", voluntary context switches). The tone player and the sound
// server are other processes and so are not counted. Arguments: the server's rate, and 1 for
// the silent mode (the tap records a private null sink). The stand-in TV's thread is not counted.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Cast/Mirror/MirrorAudioPath.h"
#include "Cast/Mirror/MirrorOffer.h"
#include "Cast/Rtp/Rtcp.h"
#include "Cast/Rtp/RtpPacketizer.h"
#include "Cast/Rtp/RtpSender.h"
#include "Cast/Rtp/UdpTransport.h"
#include "Kit/PulseServer.h"
#include "LoopbackUdp.h"
#include "Media/AudioEncoder.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {
namespace {

constexpr const char* tvThread = "loopback.tv";

// Takes the stream and acknowledges the newest frame every 30 ms or so, as a TV's feedback would.
class LoopbackTV {
public:
    LoopbackTV() {
        fd_ = bench::loopbackUdpSocket(port_);
        if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackTV() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

private:
    void loop() {
        pthread_setname_np(pthread_self(), tvThread);
        uint8_t buf[2048];
        double lastAck = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto packet = rtp::parsePacket({buf, size_t(n)});
            const double now = Dispatch::now();
            if (!packet || !packet->marker || now - lastAck < 0.03) continue;
            lastAck = now;
            Bytes fb;
            rtcp::appendCastFeedback(fb, 3, packet->ssrc, packet->frameId, 100, {});
            ::sendto(fd_, fb.data(), fb.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ThreadTimes {
    std::string name;
    double cpu = 0;        // seconds on a core
    long voluntary = 0;    // sleeps: the thread waited for something and was woken
    long involuntary = 0;  // preemptions
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every thread of this process but the calling one, by thread id.
std::map<int, ThreadTimes> threadTimes() {
    std::map<int, ThreadTimes> out;
    const int self = int(gettid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0 || tid == self) continue;
        const std::string base = "/proc/self/task/" + std::to_string(tid) + "/";
        ThreadTimes t;
        t.name = readFile(base + "comm");
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        // schedstat's first field is the time on a core in nanoseconds: finer than the ticks of stat.
        std::istringstream(readFile(base + "schedstat")) >> t.cpu;
        t.cpu *= 1e-9;
        std::istringstream status(readFile(base + "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::atol(line.c_str() + 24);
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.involuntary = std::atol(line.c_str() + 27);
        }
        out[tid] = t;
    }
    closedir(dir);
    return out;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
}

void LiveCastSound(benchmark::State& state) {
    const auto rate = uint32_t(state.range(0));
    const bool silent = state.range(1) != 0;
    constexpr double warmUp = 1.5, window = 10;

    test::PulseServer server({.rate = rate, .format = "float32le"});
    if (!server.ok()) {
        state.SkipWithError("the private sound server did not start");
        return;
    }
    auto tone = server.playTone({}, 60, 440, rate);
    if (!server.waitForStreamOn(server.sinkName())) {
        state.SkipWithError("the tone did not start");
        return;
    }
    LoopbackTV tv;
    if (!tv.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }

    // Wired the way a mirroring session wires its sound.
    auto scheduler = Scheduler::system();
    auto control = scheduler->makeQueue("cast.session", Priority::userInitiated);
    auto transport = std::make_shared<UdpTransport>("127.0.0.1", tv.port());
    const MediaClock clock = MediaClock::at(scheduler->now(), scheduler->wallNow());
    auto sender = std::make_shared<RtpSender>(transport, "audio", 2, 3, rtp::Key{}, rtp::Key{},
                                              MirrorStream::kAudioPayloadType, clock, MirrorStream::kAudioClockRate,
                                              200, scheduler);
    auto encoder = std::make_shared<AudioEncoder>(AudioEncoder::Codec::opus, 128000, 10, false);
    std::weak_ptr<RtpSender> weakSender = sender;
    encoder->onFrame = [weakSender, clock](std::vector<uint8_t> packet, int64_t index, double anchor) {
        auto s = weakSender.lock();
        if (!s) return;
        const auto offset = int64_t(std::round((anchor - clock.hostStart) * double(MirrorStream::kAudioClockRate)));
        s->send(std::move(packet), true, clock.rtpBase + uint32_t(uint64_t(index + offset)));
    };
    auto feedLock = std::make_shared<std::mutex>();
    std::weak_ptr<AudioEncoder> weakEncoder = encoder;
    MirrorAudioPath::Feed feed = [weakEncoder, feedLock](std::span<const float> samples, double time) {
        auto e = weakEncoder.lock();
        if (!e) return;
        std::lock_guard lock(*feedLock);
        e->appendInterleaved(samples, time);
    };
    auto path = MirrorAudioPath::make(control, MirrorAudioPath::Platform::system(scheduler), silent, feed);
    bool tapped = false;
    control->sync([&] { tapped = path->startTap(); });
    if (!tapped) {
        state.SkipWithError("the system-audio tap did not start");
        return;
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    const double load = loadAverage();
    const auto packetsBefore = sender->stats().packetsSent;
    const auto before = threadTimes();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const auto after = threadTimes();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto packets = sender->stats().packetsSent - packetsBefore;

    control->sync([&] { path->end(); });
    sender->close();
    transport->close();

    // Per thread name: a thread that started in the window counts from zero.
    std::map<std::string, ThreadTimes> byName;
    double cpu = 0;
    for (const auto& [tid, t] : after) {
        if (t.name == tvThread) continue;
        const auto was = before.find(tid);
        const ThreadTimes zero{};
        const ThreadTimes& b = was == before.end() ? zero : was->second;
        ThreadTimes& sum = byName[t.name];
        sum.name = t.name;
        sum.cpu += t.cpu - b.cpu;
        sum.voluntary += t.voluntary - b.voluntary;
        sum.involuntary += t.involuntary - b.involuntary;
        cpu += t.cpu - b.cpu;
    }
    std::fprintf(stderr, "\n%u Hz%s, load %.2f, %.1f packets/s\n%-16s %8s %10s %10s\n", rate, silent ? " silent" : "",
                 load, double(packets) / elapsed, "thread", "core_%", "wake/s", "preempt/s");
    for (const auto& [name, t] : byName) {
        if (t.cpu <= 0 && t.voluntary == 0) continue;
        std::fprintf(stderr, "%-16s %8.3f %10.1f %10.1f\n", name.c_str(), 100 * t.cpu / elapsed,
                     double(t.voluntary) / elapsed, double(t.involuntary) / elapsed);
        if (t.voluntary > 0) state.counters["wake/s " + name] = double(t.voluntary) / elapsed;
    }
    state.counters["core_%"] = 100 * cpu / elapsed;
    state.counters["packets/s"] = double(packets) / elapsed;
    state.counters["load"] = load;
}

BENCHMARK(LiveCastSound)
    ->Args({48000, 0})
    ->Args({44100, 0})
    ->Args({48000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mira
