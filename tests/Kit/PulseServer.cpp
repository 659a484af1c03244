/*
 * Gives tests a PulseAudio server with a null sink, either by starting one or by adding the sink
 * to a running one, and plays into it and measures it. The constructor reports failure through ok_
 * instead of throwing. Playback runs in separate paplay processes fed with WAV files, while the
 * queries and recordings each open a short-lived client to the same address. A typical test plays
 * a tone, waits for its stream on the sink, then takes the peak of the sink's monitor.
 */
#include "Kit/PulseServer.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Kit/PrivateBus.h"
#include "Kit/Wait.h"
#include "Platform/Audio/Pulse.h"

namespace mira::test {

namespace {
// WAV is little-endian, so the low byte goes first whatever the host's order: 0x1234 is written as
// 34 12.
void put16(std::ofstream& out, uint16_t v) {
    char b[2] = {char(v & 0xFF), char(v >> 8)};
    out.write(b, 2);
}
void put32(std::ofstream& out, uint32_t v) {
    put16(out, uint16_t(v & 0xFFFF));
    put16(out, uint16_t(v >> 16));
}
}  // namespace

// All sizes are worked out first, so the header is written in one pass without seeking back. One
// second at 48000 Hz in stereo is 48000 frames and 192000 data bytes. `amplitude` must stay within
// 0 to 1 for the samples to fit 16 bits.
void writeToneWav(const std::filesystem::path& file, double seconds, double hz, uint32_t rate, uint16_t channels,
                  double amplitude) {
    uint32_t frames = uint32_t(seconds * rate);
    uint32_t dataBytes = frames * channels * 2;
    std::ofstream out(file, std::ios::binary);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36.
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, channels);
    put32(out, rate);
    // Bytes per second, then bytes per frame: 192000 and 4 for 48000 Hz stereo.
    put32(out, rate * channels * 2);
    put16(out, uint16_t(channels * 2));
    put16(out, 16);
    out.write("data", 4);
    put32(out, dataBytes);
    std::string block;
    block.reserve(size_t(rate) * channels * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        // At the default amplitude the peaks reach 16384, half of full scale.
        auto v = int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / rate)));
        for (uint16_t c = 0; c < channels; ++c) {
            // Going through uint16_t keeps the sign out of the shift: -2 becomes FE FF.
            block.push_back(char(uint16_t(v) & 0xFF));
            block.push_back(char(uint16_t(v) >> 8));
        }
        // Writes out a second of audio at a time, so a long tone does not build up in memory.
        if (block.size() >= size_t(rate) * channels * 2) {
            out.write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    // The rest, less than a second; empty when the tone lasts whole seconds.
    out.write(block.data(), std::streamsize(block.size()));
}

PulseServer::PulseServer(const Options& options) : options_(options) {
    auto d = dir_.path();
    if (!options.existingServer.empty()) {
        address_ = options.existingServer;
        env_.set("PULSE_SERVER", address_);
        auto client = PulseClient::connect(address_, 10);
        // PipeWire's Pulse server answers before its session manager has made the default-device
        // settings: a busy machine may need a few tries.
        ok_ = client &&
              waitUntil(
                  [&] {
                      // Retried until one load succeeds, so a single sink is added. The steps are
                      // chained in order because the sink has to exist before it can become the
                      // default.
                      return client->loadModule("module-null-sink", "sink_name=" + options.sinkName + " rate=" +
                                                                        std::to_string(options.rate) + " channels=" +
                                                                        std::to_string(options.channels))
                          .has_value();
                  },
                  10) &&
              waitUntil([&] { return client->sinkInfo(options.sinkName).has_value(); }, 10) &&
              waitUntil([&] { return client->setDefaultSink(options.sinkName); }, 10);
        return;
    }
    // The same path is passed to the protocol module below; the two must agree.
    address_ = "unix:" + (d / "native").string();
    std::string sink = "module-null-sink sink_name=" + options.sinkName + " rate=" + std::to_string(options.rate) +
                       " channels=" + std::to_string(options.channels) + " format=" + options.format;
    // `timeout` bounds the server's life even if this test process is killed.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"timeout", "--kill-after=5", "1800", "pulseaudio", "-n", "--daemonize=no",
                                 "--exit-idle-time=-1", "--realtime=no", "--high-priority=no", "--use-pid-file=no",
                                 "--system=false", "--log-target=stderr", "--log-level=notice", "-L",
                                 "module-native-protocol-unix socket=" + (d / "native").string() + " auth-anonymous=1",
                                 "-L", sink},
        std::map<std::string, std::string>{{"HOME", d.string()},
                                           {"XDG_RUNTIME_DIR", d.string()},
                                           {"XDG_CONFIG_HOME", (d / "config").string()},
                                           {"PULSE_RUNTIME_PATH", d.string()},
                                           {"PULSE_STATE_PATH", (d / "state").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
        d / "server.log");
    env_.set("PULSE_SERVER", address_);
    // 200 rounds of 100 ms make about 20 s, plus the time spent connecting. A server that exits
    // early ends the loop at once and leaves ok_ false.
    for (int i = 0; i < 200 && process_->running(); ++i) {
        if (std::filesystem::exists(d / "native") && PulseClient::connect(address_, 2)) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

PulseServer::~PulseServer() { stop(); }

// May be called again, as the destructor does after an explicit stop. With an existing server
// process_ is null, so that server keeps running.
void PulseServer::stop() {
    if (process_) process_->stop();
    process_.reset();
    ok_ = false;
}

// With an existing server no log file is written here, and the result is empty.
std::string PulseServer::log() const {
    std::ifstream in(dir_.path() / "server.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool PulseServer::addNullSink(const std::string& name, uint32_t rate, uint8_t channels) {
    auto client = PulseClient::connect(address_, 5);
    return client && client->loadModule("module-null-sink", "sink_name=" + name + " rate=" + std::to_string(rate) +
                                                                " channels=" + std::to_string(channels));
}

// Returns as soon as paplay is started; waitForStreamOn() tells when the sound has reached the
// sink.
std::unique_ptr<ChildProcess> PulseServer::play(const std::filesystem::path& wav, const std::string& sink) const {
    std::vector<std::string> argv{"paplay", "--server=" + address_};
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(wav.string());
    return std::make_unique<ChildProcess>(argv);
}

std::unique_ptr<ChildProcess> PulseServer::playTone(const std::string& sink, double seconds, double hz,
                                                    uint32_t rate) const {
    // Shared by all servers in the process, so a new tone never overwrites a file that paplay may
    // still be reading.
    static std::atomic<int> counter{0};
    auto wav = dir_.path() / ("tone-" + std::to_string(counter++) + ".wav");
    writeToneWav(wav, seconds, hz, rate);
    return play(wav, sink);
}

// Looks the sink up anew on each try, so it may appear during the wait. A stream from whichever
// client counts, including one that was already playing.
bool PulseServer::waitForStreamOn(const std::string& sink, double seconds) const {
    auto client = PulseClient::connect(address_, 5);
    if (!client) return false;
    return waitUntil(
        [&] {
            auto info = (*client)->sinkInfo(sink);
            if (!info) return false;
            for (const auto& in : (*client)->sinkInputs())
                if (in.device == info->index) return true;
            return false;
        },
        seconds, 0.02);
}

// Counts frames until enough have arrived: 0.5 s at 48000 Hz is 24000. Silence gives 0, which
// stays distinct from the -1 of a failure.
double PulseServer::peak(const std::string& source, double seconds) const {
    auto client = PulseClient::connect(address_, 5);
    if (!client) return -1;
    std::mutex mu;
    std::condition_variable cv;
    size_t frames = 0;
    float top = 0;
    PulseClient::RecordOptions opts;
    opts.channels = 1;
    opts.rate = 48000;
    size_t want = size_t(seconds * opts.rate);
    // The callback refers to the locals above, which are declared before `rec` and so outlive it.
    auto rec = client->record(source, opts, [&](const float* s, size_t n, double) {
        std::lock_guard lk(mu);
        // Holes add nothing to `frames`, so the recording goes on until enough real samples have
        // come.
        if (!s) return;  // a hole
        for (size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(s[i]));
        frames += n;
        cv.notify_all();
    });
    if (!rec) return -1;
    std::unique_lock lk(mu);
    // The limit leaves room for a slow start: 0.5 s of audio may take up to 7 s.
    bool done = cv.wait_for(lk, std::chrono::duration<double>(seconds * 4 + 5), [&] { return frames >= want; });
    // Unlocked before stopping, so a callback waiting for `mu` can finish.
    lk.unlock();
    rec->stop();
    return done ? top : -1;
}

}  // namespace mira::test
