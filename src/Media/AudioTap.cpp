#include "Media/AudioTap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include "Platform/Audio/Pulse.h"
#include "Platform/Codec/Resample.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/SystemInfo.h"

namespace mira {

AudioStreamDescription AudioStreamDescription::float32(double rate, uint32_t channels, bool planar) {
    AudioStreamDescription d;
    d.sampleRate = rate;
    d.formatID = linearPCM;
    d.formatFlags = flagFloat | flagPacked | (planar ? flagNonInterleaved : 0);
    d.bytesPerFrame = planar ? 4 : 4 * channels;
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 32;
    return d;
}

std::string AudioStreamDescription::describe() const {
    std::ostringstream s;
    s << "mSampleRate: " << sampleRate << ", mFormatID: " << formatID << ", mFormatFlags: " << formatFlags
      << ", mBytesPerPacket: " << bytesPerPacket << ", mFramesPerPacket: " << framesPerPacket
      << ", mBytesPerFrame: " << bytesPerFrame << ", mChannelsPerFrame: " << channelsPerFrame
      << ", mBitsPerChannel: " << bitsPerChannel;
    return s.str();
}

std::vector<float> interleaveStereo(AudioBufferList buffers, const AudioStreamDescription& format) {
    const size_t channels = format.channelsPerFrame ? format.channelsPerFrame : 1;
    const bool planar = format.isPlanar();
    if (buffers.empty()) return {};
    const size_t bytesPerFrame = planar ? 4 : 4 * channels;
    const size_t frames = buffers[0].byteSize / bytesPerFrame;
    if (frames == 0) return {};
    std::vector<float> out(2 * frames, 0.0f);
    const size_t right = std::min<size_t>(channels - 1, 1);
    // Samples are read with memcpy: buffers from a capture need not be float-aligned.
    auto at = [](const void* base, size_t i) {
        float v;
        std::memcpy(&v, static_cast<const uint8_t*>(base) + 4 * i, 4);
        return v;
    };
    if (!planar) {
        const void* d = buffers[0].data;
        if (!d) return out;
        for (size_t i = 0; i < frames; ++i) {
            out[2 * i] = at(d, channels * i);
            out[2 * i + 1] = at(d, channels * i + right);
        }
        return out;
    }
    // Planar: each channel is read only as far as its own buffer goes.
    for (size_t ch = 0; ch < 2; ++ch) {
        const size_t src = ch == 0 ? 0 : right;
        if (src >= buffers.size() || !buffers[src].data) continue;
        const size_t n = std::min(frames, size_t(buffers[src].byteSize / 4));
        for (size_t i = 0; i < n; ++i) out[2 * i + ch] = at(buffers[src].data, i);
    }
    return out;
}

// --- BlockClock ---

double BlockClock::stamp(double capturedBy, size_t frames) {
    // Blocks that come late only show that our thread was slow, so the count must be proven
    // wrong for a good while before the anchor moves forward.
    constexpr double lateBy = 0.03, lateFor = 2.0;
    if (!anchored_) {
        anchored_ = true;
        anchor_ = std::min(capturedBy, notAfter_);
        counted_ = 0;
        lateSince_ = -1;
    }
    double t = anchor_ + double(counted_) / rate_;
    if (capturedBy < t) {
        anchor_ -= t - capturedBy;
        t = capturedBy;
        lateSince_ = -1;
    } else if (capturedBy > t + lateBy) {
        if (lateSince_ < 0) lateSince_ = capturedBy;
        if (capturedBy - lateSince_ >= lateFor) {
            anchor_ += capturedBy - t;
            t = capturedBy;
            lateSince_ = -1;
        }
    } else {
        lateSince_ = -1;
    }
    counted_ += int64_t(frames);
    return t;
}

void BlockClock::restart(double notAfter) {
    anchored_ = false;
    notAfter_ = notAfter;
}

// --- LeadingSilence ---

size_t LeadingSilence::skip(const float* data, size_t frames, uint32_t channels) {
    if (!active()) return 0;
    size_t silent = 0;
    if (!data) {
        silent = frames;
    } else {
        const size_t samples = frames * channels;
        size_t i = 0;
        while (i < samples && data[i] == 0.0f) ++i;
        silent = i / std::max<uint32_t>(channels, 1);
        heard_ = silent < frames;
    }
    if (silent >= left_) {
        silent = left_;
        heard_ = false;  // silent for the whole limit: what follows is kept as it comes
    }
    left_ -= silent;
    return silent;
}

// --- Resampler ---

Resampler::Resampler(std::unique_ptr<SampleRateConverter> conv, double ratio)
    : conv_(std::move(conv)), ratio_(ratio) {}
Resampler::~Resampler() = default;

std::shared_ptr<Resampler> Resampler::make(double from, double to) {
    auto conv = SampleRateConverter::make(from, to);
    if (!conv) return nullptr;
    return std::shared_ptr<Resampler>(new Resampler(std::move(conv), to / from));
}

double Resampler::delay() const { return conv_->delay(); }

std::vector<float> Resampler::process(std::span<const float> block) {
    const size_t frames = block.size() / 2;
    const size_t capacity = size_t(std::floor(double(frames) * ratio_ + 64));
    std::vector<float> out(2 * capacity, 0.0f);
    int produced = conv_->convert(block.data(), int(frames), out.data(), int(capacity));
    out.resize(2 * size_t(std::max(produced, 0)));
    return out;
}


// --- SystemAudioTap ---
//
// The tap records the default output's monitor. Muting that output would silence its monitor
// too, so "Silent Mac" instead routes the playing streams (and every stream that starts while
// tapping) to a private null sink and records that sink's monitor: the speakers get nothing,
// the tap gets everything. stop() moves the streams back and removes the private sink; a
// private sink left by a crashed run is removed by the next start.

namespace {
constexpr double serverTimeout = 3.0;
// Longer than the private sink renders ahead (one 20 ms block) and hands on late: silence that
// lasts longer belongs to the streams themselves.
constexpr double silenceLimit = 0.06;
constexpr const char* privatePrefix = "miravellon_tap_";

// A private sink's name carries our process id, so a later run can tell a stale one.
std::optional<int> ownerOf(const std::string& moduleArgument) {
    const auto at = moduleArgument.find(std::string("sink_name=") + privatePrefix);
    if (at == std::string::npos) return std::nullopt;
    const char* p = moduleArgument.c_str() + at + 10 + std::strlen(privatePrefix);
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || pid <= 0) return std::nullopt;
    return int(pid);
}

// A null sink renders as far ahead of its clock as its latency allows (two seconds while nobody
// asked for less), and its monitor gives nothing new until that runs out: a recorder that joins
// would miss the first second or two of what plays. Suspending and resuming it restarts its
// clock at now, in the short blocks the recorder asked for. Nothing is heard from a null sink.
void restartNullSink(PulseClient& client, const std::string& name) {
    const bool suspended = client.suspendSink(name, true);
    if (!client.suspendSink(name, false) || !suspended)
        Log::info("System audio: the sink " + name + " could not be restarted");
}

// Moves every playback stream on sink `from` to sink `to`; the number that would not move.
int moveStreams(PulseClient& client, uint32_t from, const std::string& to) {
    int failed = 0;
    for (const auto& in : client.sinkInputs())
        if (in.device == from && !client.moveSinkInput(in.index, to)) ++failed;
    return failed;
}

void removeStalePrivateSinks(PulseClient& client, const std::string& output) {
    for (const auto& m : client.modules()) {
        if (m.name != "module-null-sink") continue;
        const auto owner = ownerOf(m.argument);
        if (!owner || SystemInfo::processExists(*owner)) continue;
        for (const auto& sink : client.sinks())
            if (sink.ownerModule == m.index) moveStreams(client, sink.index, output);
        client.unloadModule(m.index);
        Log::info("Removed the audio tap sink of an earlier run");
    }
}
}  // namespace

// What one start of the tap holds on the sound server.
struct TapSession {
    std::shared_ptr<PulseClient> client;
    std::shared_ptr<PulseRecordStream> stream;
    std::string output;  // the default output device's sink
    uint32_t outputIndex = 0;
    std::string privateSink;  // "Silent Mac": where the streams play while tapped
    std::optional<uint32_t> privateModule;
    std::shared_ptr<Queue> route;  // moves streams that start while muted
    std::shared_ptr<std::atomic<bool>> routing;
};

namespace {
// Undoes a session: no more blocks, streams back on the speakers, the private sink removed.
void teardown(TapSession& s) {
    if (s.stream) s.stream->stop();
    if (!s.client || !s.privateModule) return;
    PulseClient& client = *s.client;
    if (s.routing) {
        *s.routing = false;
        client.watchNewSinkInputs({});
        s.route->sync([] {});  // a move already under way finishes before the streams go back
    }
    // Back to the sink they came from, or to the current default when that one is gone.
    std::string to = client.sinkInfo(s.output) ? s.output : client.defaultSinkName().value_or("");
    if (auto sink = client.sinkInfo(s.privateSink); sink && !to.empty() && to != s.privateSink)
        moveStreams(client, sink->index, to);
    client.unloadModule(*s.privateModule);
}

Error abandon(TapSession& s, const std::string& why, const char* message) {
    if (!why.empty()) Log::info("System audio: " + why);
    teardown(s);
    return SystemAudioTap::error(message, -1);
}

// The default output's sink, or the tap's error for a missing or unreadable one.
Result<PulseSinkInfo> defaultOutput(PulseClient& client) {
    const auto name = client.defaultSinkName();
    if (!name) return SystemAudioTap::error("No audio output device", -1);
    auto info = client.sinkInfo(*name);
    if (!info || info->name.empty()) return SystemAudioTap::error("Could not read the output device", info ? 0 : -1);
    return *info;
}

Result<std::shared_ptr<PulseClient>> connectServer(const char* failure) {
    auto client = PulseClient::connect({}, serverTimeout);
    if (!client) {
        Log::info("System audio: " + client.error().message());
        return SystemAudioTap::error(failure, -1);
    }
    return client;
}
}  // namespace

struct SystemAudioTap::State {
    std::mutex lock;  // guards the fields below
    AudioStreamDescription format{};
    bool running = false;
    uint64_t generation = 0;  // one per start: blocks of an earlier start are not delivered
    bool muteLocal = false;
    TapSession session;
};

SystemAudioTap::SystemAudioTap(std::shared_ptr<Scheduler> scheduler)
    : scheduler_(std::move(scheduler)),
      queue_(scheduler_->makeQueue("audio.tap", Priority::userInteractive)),
      state_(std::make_shared<State>()) {}

std::shared_ptr<SystemAudioTap> SystemAudioTap::make(std::shared_ptr<Scheduler> scheduler) {
    return std::shared_ptr<SystemAudioTap>(new SystemAudioTap(std::move(scheduler)));
}

SystemAudioTap::~SystemAudioTap() { stop(); }

Error SystemAudioTap::error(const std::string& message, int status) {
    return Error("SystemAudioTap", status, message + " (" + std::to_string(status) + ")");
}

void SystemAudioTap::removeLeftovers() {
    auto connected = PulseClient::connect({}, serverTimeout);
    if (!connected) return;
    PulseClient& client = **connected;
    if (auto output = client.defaultSinkName()) removeStalePrivateSinks(client, *output);
}

Result<std::string> SystemAudioTap::defaultOutputUID() {
    auto client = connectServer("No audio output device");
    if (!client) return client.error();
    auto output = defaultOutput(**client);
    if (!output) return output.error();
    return output->name;
}

Result<void> SystemAudioTap::start(bool muteLocal) {
    stop();
    TapSession s;
    auto connected = connectServer("Could not create the system audio tap");
    if (!connected) return connected.error();
    s.client = std::move(connected).value();
    PulseClient& client = *s.client;
    const auto found = defaultOutput(client);
    if (!found) return found.error();
    const PulseSinkInfo& output = *found;
    s.output = output.name;
    s.outputIndex = output.index;
    const auto monitor = client.sourceInfo(output.monitorSource);
    if (!monitor || monitor->rate == 0 || monitor->channels == 0)
        return error("Unsupported tap format", monitor ? 0 : -1);
    const AudioStreamDescription format = AudioStreamDescription::float32(monitor->rate, monitor->channels);

    removeStalePrivateSinks(client, output.name);
    std::string source = output.monitorSource;
    if (muteLocal) {
        static std::atomic<int> serial{0};
        s.privateSink = privatePrefix + std::to_string(SystemInfo::processId()) + "_" + std::to_string(++serial);
        s.privateModule = client.loadModule(
            "module-null-sink", "sink_name=" + s.privateSink + " rate=" + std::to_string(monitor->rate) +
                                    " channels=" + std::to_string(monitor->channels) +
                                    " format=float32le sink_properties='device.description=\"Miravellon Audio Tap\"'");
        if (!s.privateModule) return abandon(s, "the private sink could not be loaded", "Could not create the capture device");
        source = s.privateSink + ".monitor";
    }

    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    std::shared_ptr<Queue> queue = queue_;
    uint64_t generation;
    {
        std::lock_guard g(state_->lock);
        generation = ++state_->generation;
    }
    auto clock = std::make_shared<BlockClock>(format.sampleRate);
    auto lead = std::make_shared<LeadingSilence>();
    // Blocks are handed on right here, on the sound server's thread: a hop to a queue would wake
    // one more thread for every block. The callback holds neither the tap nor anything whose
    // destructor talks to the server, so it never ends up stopping its own stream.
    std::weak_ptr<State> weakState = state_;
    auto onData = [weakState, handler = onAudio, format, clock, lead, generation](
                      const float* data, size_t frames, double capturedBy) {
        auto state = weakState.lock();
        if (!state) return;
        double time;
        {
            // The clock and the silence are set up again from start(), under the same lock.
            std::lock_guard g(state->lock);
            if (lead->active()) {
                const size_t skipped = lead->skip(data, frames, format.channelsPerFrame);
                // Silent for the whole limit: the restart no longer bounds what comes next.
                if (!lead->active() && !lead->heard()) clock->restart(std::numeric_limits<double>::infinity());
                if (data) data += skipped * format.channelsPerFrame;
                frames -= skipped;
                capturedBy += double(skipped) / format.sampleRate;
                if (frames == 0) return;
            }
            time = clock->stamp(capturedBy, frames);
            if (!data || !handler) return;  // a hole: counted, so the next block keeps its place in time
            if (!state->running || state->generation != generation) return;
        }
        const AudioBufferView buffer{data, uint32_t(frames * format.channelsPerFrame * 4), format.channelsPerFrame};
        std::vector<float> samples = interleaveStereo({&buffer, 1}, format);
        if (!samples.empty()) handler(std::move(samples), time);
    };
    auto onFailed = [weak, queue, generation](const std::string& why) {
        queue->async([weak, why, generation] {
            auto tap = weak.lock();
            if (!tap || !tap->current(generation)) return;
            Log::info("System audio: " + why);
            if (tap->onError) tap->onError(error("System audio capture stopped", -1));
        });
    };
    PulseClient::RecordOptions options;
    options.rate = monitor->rate;
    options.channels = monitor->channels;
    options.streamName = "Miravellon audio tap";
    // The server wakes the tap once per block it sends, and it sends a block whenever the sink
    // has played some, often cut short at a player's write; 20 ms blocks halve those wake-ups
    // against 10 ms ones. The extra 10 ms is well inside the TV's playout buffer, and each
    // block keeps its capture time, so the sound stays in step with the picture.
    options.fragmentSeconds = 0.02;
    options.clock = [scheduler = scheduler_] { return scheduler->now(); };
    auto stream = client.record(source, options, onData, onFailed);
    if (!stream) return abandon(s, stream.error().message(), "Could not open the capture device");
    s.stream = std::move(stream).value();
    if (muteLocal || output.driver.find("null-sink") != std::string::npos) {
        restartNullSink(client, muteLocal ? s.privateSink : output.name);
        // What a null sink renders from now on was captured by the time the restart returns,
        // however late the server's thread hands it on: the sound's timeline starts no later,
        // before any picture the caller captures next.
        std::lock_guard g(state_->lock);
        clock->restart(scheduler_->now());
    }

    if (muteLocal) {
        // Watch first, then move what already plays: a stream that starts in between is caught.
        s.route = scheduler_->makeQueue("audio.tap.route", Priority::userInitiated);
        s.routing = std::make_shared<std::atomic<bool>>(true);
        std::weak_ptr<PulseClient> weakClient = s.client;
        auto route = s.route;
        auto routing = s.routing;
        const uint32_t from = s.outputIndex;
        const std::string to = s.privateSink;
        const bool watching = client.watchNewSinkInputs([=](uint32_t index) {
            route->async([=] {
                auto c = weakClient.lock();
                if (!c || !*routing) return;
                for (const auto& in : c->sinkInputs())
                    if (in.index == index && in.device == from) c->moveSinkInput(index, to);
            });
        });
        if (!watching) return abandon(s, "new streams cannot be watched", "Could not start system audio capture");
        if (int stuck = moveStreams(client, output.index, s.privateSink))
            Log::info("System audio: " + std::to_string(stuck) + " stream(s) could not be silenced");
    }

    {
        std::lock_guard g(state_->lock);
        if (muteLocal) {
            // Until the moved streams reach it, the private sink renders its own silence, up to
            // one block ahead: that is skipped. Their first sound was rendered by the time the
            // moves returned, however late it is handed on.
            *lead = LeadingSilence(size_t(std::lround(silenceLimit * format.sampleRate)));
            clock->restart(scheduler_->now());
        }
        state_->session = std::move(s);
        state_->format = format;
        state_->muteLocal = muteLocal;
        state_->running = state_->generation == generation;
    }
    Log::info("System audio tap running: " + std::to_string(std::lround(format.sampleRate)) + " Hz, " +
              std::to_string(format.channelsPerFrame) + " ch, Mac speakers " + (muteLocal ? "muted" : "on"));
    return {};
}

void SystemAudioTap::stop() {
    TapSession old;
    {
        std::lock_guard g(state_->lock);
        old = std::move(state_->session);
        state_->session = {};
        state_->running = false;
        ++state_->generation;
    }
    teardown(old);
}

AudioStreamDescription SystemAudioTap::format() const {
    std::lock_guard g(state_->lock);
    return state_->format;
}

bool SystemAudioTap::current(uint64_t generation) const {
    std::lock_guard g(state_->lock);
    return state_->running && state_->generation == generation;
}

bool SystemAudioTap::running() const {
    std::lock_guard g(state_->lock);
    return state_->running;
}

bool SystemAudioTap::mutingLocal() const {
    std::lock_guard g(state_->lock);
    return state_->running && state_->muteLocal;
}

}  // namespace mira
