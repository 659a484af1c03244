// The sender's latency at 1080p60: from a frame's capture time to its last packet on the wire,
// through the mirroring pipeline (test pattern, frame gate, flow limit, H.264 encoder, encryption
// and packetisation, UDP) to a loopback socket that acknowledges each frame like a TV.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Cast/Mirror/MirrorPipeline.h"
#include "Cast/Rtp/Rtcp.h"
#include "Cast/Rtp/RtpPacketizer.h"
#include "LoopbackUdp.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;

namespace {

// Receives the stream, notes when each frame's last packet arrives, and acknowledges it.
class LoopbackTV {
public:
    LoopbackTV() {
        fd_ = bench::loopbackUdpSocket(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackTV() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // From each frame's capture time on the stream's clock to its last packet's arrival.
    std::vector<double> latencies(const MediaClock& clock) {
        std::lock_guard lk(mu_);
        std::vector<double> out;
        // The stream started at the clock's host start; a few seconds never wrap 32 bits.
        for (auto [arrival, rtp] : arrivals_) out.push_back(arrival - (clock.hostStart + double(rtp - clock.rtpBase) / 90000.0));
        return out;
    }

private:
    void loop() {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            double now = Dispatch::now();
            auto packet = rtp::parsePacket({buf, size_t(n)});
            if (!packet || !packet->marker) continue;
            {
                std::lock_guard lk(mu_);
                arrivals_.emplace_back(now, packet->rtpTimestamp);
            }
            Bytes fb;
            rtcp::appendCastFeedback(fb, 1, packet->ssrc, packet->frameId, 100, {});
            ::sendto(fd_, fb.data(), fb.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::pair<double, uint32_t>> arrivals_;  // host time, RTP time
};

void BM_MirrorLatency1080p60(benchmark::State& state) {
    const int width = 1920, height = 1080, fps = 60;
    std::vector<double> all;
    for (auto _ : state) {
        LoopbackTV tv;
        MirrorSettings settings;
        settings.testPattern = true;
        settings.delayMs = 250;  // 30 frames may be unacknowledged at 60 fps
        MirrorPipeline::Stream stream;
        stream.host = "127.0.0.1";
        stream.port = tv.port();
        stream.size = {width, height};
        stream.fps = fps;
        stream.videoSsrc = 60000;
        stream.videoReceiverSsrc = 1;
        stream.videoKey[0] = 1;
        MirrorAudioPath::Platform silent;
        silent.restoreSpeakers = [] {};
        auto scheduler = Scheduler::system();
        auto control = scheduler->makeQueue("cast.session");
        auto pipeline = MirrorPipeline::make(settings, stream, scheduler, control, silent);
        pipeline->start([](std::optional<Error>) {});
        std::this_thread::sleep_for(std::chrono::seconds(int(state.range(0))));
        control->sync([&] { pipeline->stop(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto l = tv.latencies(pipeline->clock());
        // The first second includes the encoder's warm-up.
        size_t skip = std::min(l.size(), size_t(fps));
        all.insert(all.end(), l.begin() + skip, l.end());
    }
    if (all.empty()) {
        state.SkipWithError("no frame arrived");
        return;
    }
    std::sort(all.begin(), all.end());
    state.counters["frames"] = double(all.size());
    state.counters["median_ms"] = all[all.size() / 2] * 1000;
    state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)] * 1000;
    state.counters["max_ms"] = all.back() * 1000;
}
BENCHMARK(BM_MirrorLatency1080p60)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
