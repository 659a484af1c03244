// The send path of a mirroring stream: encrypt, packetise and send to a loopback socket.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Cast/Rtp/Rtcp.h"
#include "Cast/Rtp/RtpSender.h"
#include "Cast/Rtp/RtpSenderCore.h"
#include "Cast/Rtp/UdpTransport.h"
#include "LoopbackUdp.h"
#include "Platform/Net/AesCtr.h"

using namespace mira;

namespace {

// A loopback receiver that drains whatever arrives, as a TV would.
class Drain {
public:
    Drain() {
        fd_ = bench::loopbackUdpSocket(port_);
        thread_ = std::thread([this] {
            uint8_t buf[2048];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0)
                    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
            }
        });
    }
    ~Drain() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// RtpSender's own output, counting its pauses; unpaced, it skips them to show the send cost alone.
struct Output : RtpSocketOutput {
    Output(UdpTransport& t, bool paced) : RtpSocketOutput(t), paced(paced) {}
    void pace() override {
        ++pauses;
        if (paced)
            RtpSocketOutput::pace();
        else
            flush();
    }
    bool paced;
    int64_t pauses = 0;
};

RtpStreamConfig config() {
    RtpStreamConfig c;
    c.label = "video";
    c.ssrc = 60000;
    c.aesKey.fill(0x42);
    c.ivMask.fill(0x17);
    c.payloadType = 96;
    c.maxUnacked = 100;
    return c;
}

// Sends frames of `bytes` and acknowledges each, as a TV keeping up would.
void sendFrames(benchmark::State& state, size_t bytes, bool key, bool paced) {
    Drain drain;
    UdpTransport transport("127.0.0.1", drain.port());
    Output out(transport, paced);
    RtpSenderCore core(config(), out, 0, 0);
    Bytes frame(bytes);
    for (size_t i = 0; i < bytes; ++i) frame[i] = uint8_t(i * 13);
    Bytes ack;
    double now = 0;
    for (auto _ : state) {
        core.sendFrame(frame, key, uint32_t(now * 90000), now);
        ack.clear();
        rtcp::appendCastFeedback(ack, 1, 60000, uint8_t(core.nextFrameId() - 1), 100, {});
        core.handleRtcp(ack, now);
        now += 1.0 / 60;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["packets/frame"] = double(rtp::packetCount(bytes));
    state.counters["pauses/frame"] = benchmark::Counter(double(out.pauses) / double(state.iterations()));
    // Percent of one core at 60 frames a second (time per frame × 60 × 100; printed with an "s").
    state.counters["pct_core_60fps"] =
        benchmark::Counter(double(state.iterations()) / 6000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    transport.close();
}

// 20 Mbit/s at 60 frames per second: 41,667-byte frames.
void BM_Stream20MbpsAt60fps(benchmark::State& state) { sendFrames(state, 20'000'000 / 8 / 60, false, true); }
BENCHMARK(BM_Stream20MbpsAt60fps);

// A 1 MiB key frame, with and without its 150 µs pacing pauses (wall-clock time).
void BM_KeyFrame1MiB(benchmark::State& state) { sendFrames(state, 1 << 20, true, state.range(0) != 0); }
BENCHMARK(BM_KeyFrame1MiB)->ArgName("paced")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AesCtrPerMiB(benchmark::State& state) {
    AesCtr c(AesCtr::Block{1, 2, 3});
    Bytes data(1 << 20, 7);
    AesCtr::Block iv{};
    for (auto _ : state) {
        c.crypt(iv, data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_AesCtrPerMiB)->Unit(benchmark::kMicrosecond);

}  // namespace
