// The computer's sound on its way to the TV inside a cast-like set-up, for ten seconds: a private
// sound server whose null sink plays a tone, the real system-audio tap, the mirroring audio path
// (resampling when the server runs at 44.1 kHz), Opus encoding and the audio RTP sender writing
// to a loopback "TV" that acknowledges what it gets. It reports the share of one core the whole path costs ("core_%", every
// thread of this process but the one that waits for the run) and how often each thread of the
// path wakes ("wake/s <thread>", voluntary context switches). The tone player and the sound
// server are other processes and so are not counted. Arguments: the server's rate, and 1 for
// the silent mode (the tap records a private null sink). The stand-in TV's thread is not counted.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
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
#include "ThreadTimes.h"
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
    const auto before = bench::threadTimes();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const auto after = bench::threadTimes();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto packets = sender->stats().packetsSent - packetsBefore;

    control->sync([&] { path->end(); });
    sender->close();
    transport->close();

    // Per thread name: a thread that started in the window counts from zero.
    const auto byName = bench::threadCostsByName(
        before, after, [](int, const bench::ThreadTimes& t) { return t.name == tvThread; });
    double cpu = 0;
    for (const auto& [name, t] : byName) cpu += t.cpu;
    std::fprintf(stderr, "\n%u Hz%s, load %.2f, %.1f packets/s\n", rate, silent ? " silent" : "", load,
                 double(packets) / elapsed);
    bench::printThreadCosts(byName, elapsed, stderr);
    for (const auto& [name, t] : byName)
        if (t.voluntary > 0) state.counters["wake/s " + name] = double(t.voluntary) / elapsed;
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
