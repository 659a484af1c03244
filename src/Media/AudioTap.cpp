#include "Media/AudioTap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Resample.h"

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

// --- Resampler ---

Resampler::Resampler(std::unique_ptr<SampleRateConverter> conv, double ratio)
    : conv_(std::move(conv)), ratio_(ratio) {}
Resampler::~Resampler() = default;

std::shared_ptr<Resampler> Resampler::make(double from, double to) {
    auto conv = SampleRateConverter::make(from, to);
    if (!conv) return nullptr;
    return std::shared_ptr<Resampler>(new Resampler(std::move(conv), to / from));
}

std::vector<float> Resampler::process(std::span<const float> block) {
    const size_t frames = block.size() / 2;
    const size_t capacity = size_t(std::floor(double(frames) * ratio_ + 64));
    std::vector<float> out(2 * capacity, 0.0f);
    int produced = conv_->convert(block.data(), int(frames), out.data(), int(capacity));
    out.resize(2 * size_t(std::max(produced, 0)));
    return out;
}


// --- SystemAudioTap ---

struct SystemAudioTap::State {
    std::mutex lock;
    AudioStreamDescription format{};
    bool running = false;
    bool muteLocal = false;
};

SystemAudioTap::SystemAudioTap()
    : queue_(Queue::make("audio.tap", Priority::userInteractive)), state_(std::make_shared<State>()) {}

std::shared_ptr<SystemAudioTap> SystemAudioTap::make() { return std::shared_ptr<SystemAudioTap>(new SystemAudioTap()); }

SystemAudioTap::~SystemAudioTap() { stop(); }

MediaError SystemAudioTap::error(const std::string& message, int status) {
    return MediaError("SystemAudioTap", status, message + " (" + std::to_string(status) + ")");
}

std::string SystemAudioTap::defaultOutputUID() { throw error("No audio output device", -1); }

void SystemAudioTap::start(bool) { throw error("Could not create the system audio tap", -1); }

void SystemAudioTap::stop() {}

AudioStreamDescription SystemAudioTap::format() const {
    std::lock_guard g(state_->lock);
    return state_->format;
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
