// The file server streaming a 50 MB file whole to a loopback client: throughput, and how much the
// process's resident memory grows meanwhile (one 512 KiB chunk in flight per connection should
// keep it flat whatever the file size). A second case reads slowly, as a TV that plays in real time.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Cast/MediaPlayer/LocalFileServer.h"

using namespace mira;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t fileBytes = 50ull << 20;

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

struct Served {
    fs::path file;
    std::shared_ptr<LocalFileServer> server;
    uint16_t port = 0;

    Served() {
        file = fs::temp_directory_path() / ("mira-bench-" + std::to_string(::getpid()) + ".mp4");
        std::ofstream(file, std::ios::binary).flush();
        fs::resize_file(file, fileBytes);
        server = std::get<std::shared_ptr<LocalFileServer>>(LocalFileServer::make(file));
        std::promise<uint16_t> ready;
        server->start("127.0.0.1", [&ready](std::variant<uint16_t, Error> r) {
            ready.set_value(std::holds_alternative<uint16_t>(r) ? std::get<uint16_t>(r) : 0);
        });
        port = ready.get_future().get();
    }
    ~Served() {
        server->stop();
        fs::remove(file);
    }
};

// Fetches `path` and reads the answer to its end; `pause` after each 64 KiB read slows the
// reader. Returns the bytes read; `peakGrowthKiB` gets the largest resident-memory growth seen.
uint64_t fetchWhole(uint16_t port, const std::string& path, std::chrono::microseconds pause, long& peakGrowthKiB) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        return 0;
    }
    long before = residentKiB();
    uint64_t total = 0, nextSample = 0;
    std::vector<char> buf(64 << 10);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += uint64_t(n);
        if (total >= nextSample) {
            peakGrowthKiB = std::max(peakGrowthKiB, residentKiB() - before);
            nextSample = total + (1 << 20);
        }
        if (pause.count()) std::this_thread::sleep_for(pause);
    }
    ::close(fd);
    return total;
}

void streamWhole(benchmark::State& state, std::chrono::microseconds pause) {
    Served served;
    if (!served.port) {
        state.SkipWithError("the server did not start");
        return;
    }
    long peak = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint64_t got = fetchWhole(served.port, served.server->path(), pause, peak);
        if (got < fileBytes) {
            state.SkipWithError("short response");
            return;
        }
        bytes += got;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["peakRssGrowthMiB"] = double(peak) / 1024.0;
}

void BM_FileServerWhole50MB(benchmark::State& state) { streamWhole(state, std::chrono::microseconds(0)); }
// About 50 MB in 2.5 s: a TV fetching a high-bit-rate stream.
void BM_FileServerSlowReader50MB(benchmark::State& state) { streamWhole(state, std::chrono::microseconds(3000)); }

}  // namespace

BENCHMARK(BM_FileServerWhole50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileServerSlowReader50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
