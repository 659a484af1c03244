#pragma once
// The computer's own sound for the TV: the system-audio tap (the default output's monitor),
// the float-buffer-to-interleaved-stereo helper shared with the encoder, and the resampler
// that brings a tap running at another rate to the encoder's 48 kHz.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Error.h"

namespace mira {

class SampleRateConverter;

// Describes a block of PCM samples (the fields of a classic audio stream description).
struct AudioStreamDescription {
    static constexpr uint32_t linearPCM = 0x6C70636D;  // 'lpcm'
    static constexpr uint32_t flagFloat = 0x1;
    static constexpr uint32_t flagPacked = 0x8;
    static constexpr uint32_t flagNonInterleaved = 0x20;

    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;

    // 32-bit float PCM, interleaved unless `planar`.
    static AudioStreamDescription float32(double rate, uint32_t channels, bool planar = false);
    bool isFloat() const { return formatFlags & flagFloat; }
    bool isPlanar() const { return formatFlags & flagNonInterleaved; }
    // Every field by name and value, for the log.
    std::string describe() const;
    bool operator==(const AudioStreamDescription&) const = default;
};

// One buffer of a buffer list: interleaved data for all channels, or one channel when planar.
struct AudioBufferView {
    const void* data = nullptr;  // may be null: the channel is silent
    uint32_t byteSize = 0;
    uint32_t channels = 1;
};
using AudioBufferList = std::span<const AudioBufferView>;

// A block of sound as a capture delivers it: its description (absent when the producer gave
// none), its buffers, its sample count and its host-clock time in seconds.
struct AudioSampleBuffer {
    std::optional<AudioStreamDescription> format;
    std::vector<AudioBufferView> buffers;
    size_t numSamples = 0;
    double pts = 0;
};

// Interleaved stereo 32-bit float from any float buffer list: mono is doubled, channels
// beyond the second are dropped, planar channels never read past their own buffer.
std::vector<float> interleaveStereo(AudioBufferList buffers, const AudioStreamDescription& format);

// The computer's sound, tapped from the default output device. Blocks arrive on the sound
// server's thread as interleaved stereo floats with the host-clock time of their first sample;
// errors arrive on the serial queue "audio.tap". With `muteLocal` ("Silent Mac") the speakers are silent while the tap still hears
// everything that plays.
class SystemAudioTap : public std::enable_shared_from_this<SystemAudioTap> {
public:
    using AudioHandler = std::function<void(std::vector<float> samples, double time)>;
    using ErrorHandler = std::function<void(const Error& error)>;

    // Its queues and the clock of its blocks' times come from `scheduler`.
    static std::shared_ptr<SystemAudioTap> make(std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~SystemAudioTap();  // stops
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    // Set before start(); start() takes a copy. onAudio runs for every block on the sound
    // server's thread, one block at a time: it must not wait on anything slow, call into the
    // tap or the sound server, or hold the last reference to the tap.
    AudioHandler onAudio;
    // Called once on queue() when a running tap loses its sound server or stream.
    ErrorHandler onError;

    // Starts tapping; a failure (domain "SystemAudioTap") leaves nothing behind.
    Result<void> start(bool muteLocal);
    // Stops and releases everything; the speakers play again. Safe any number of times.
    void stop();

    // The tap's format, known after start(): its sample rate tells whether to resample.
    AudioStreamDescription format() const;
    bool running() const;
    bool mutingLocal() const;
    const std::shared_ptr<Queue>& queue() const { return queue_; }

    // Gives back the sound of a run that crashed while it silenced the speakers: its private
    // sink is removed and the streams on it return to the default output. Every start() does
    // this too; the application also calls it at launch.
    static void removeLeftovers();

    // The name of the default output device.
    static Result<std::string> defaultOutputUID();
    // A "SystemAudioTap" error: message + " (" + status + ")".
    static Error error(const std::string& message, int status);

private:
    explicit SystemAudioTap(std::shared_ptr<Scheduler> scheduler);
    bool current(uint64_t generation) const;
    struct State;  // the sound-server side, shared with its callbacks

    const std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<State> state_;
};

// Capture times of a stream of blocks. It counts samples from an anchor, so consecutive blocks
// get consecutive times. Each block comes with the host time by which its first frame had
// certainly been captured: a count that would put the block later moves the anchor back at
// once (a frame must never look younger than it is, or it would reach the TV before its own
// capture time). Blocks that stay more than 30 ms earlier than counted for two seconds mean
// samples were lost (or the sound card's clock drifts), and the anchor follows them.
class BlockClock {
public:
    explicit BlockClock(double rate) : rate_(rate) {}
    // Host time of the first frame of a block of `frames` frames whose first frame had been
    // captured by `capturedBy`.
    double stamp(double capturedBy, size_t frames);
    // Starts the count again: the source was restarted, and the first frame of the next block
    // was captured no later than `notAfter`.
    void restart(double notAfter);

private:
    double rate_;
    bool anchored_ = false;
    double notAfter_ = std::numeric_limits<double>::infinity();  // bounds the next anchor
    double anchor_ = 0;     // host time of frame 0 of the count
    int64_t counted_ = 0;   // frames since the anchor
    double lateSince_ = -1; // when blocks started to be captured well before their count
};

// The exact silence a private null sink renders before the streams moved onto it reach it:
// skipped at the start of a tap, for at most `limit` frames, so sound that starts silent of its
// own is kept after that.
class LeadingSilence {
public:
    explicit LeadingSilence(size_t limit = 0) : left_(limit) {}
    // How many frames at the front of the block to drop (all of a hole, `data` null).
    size_t skip(const float* data, size_t frames, uint32_t channels);
    bool active() const { return left_ > 0 && !heard_; }
    bool heard() const { return heard_; }  // ended on sound, not on the limit

private:
    size_t left_;
    bool heard_ = false;
};

// Sample-rate conversion of interleaved stereo float, high quality. Made once per stream and
// never reset, so consecutive blocks join without a click.
class Resampler {
public:
    // nullptr when the converter cannot be made (bad rates).
    static std::shared_ptr<Resampler> make(double from, double to);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // One interleaved stereo block at the input rate in, the block at the output rate out.
    std::vector<float> process(std::span<const float> block);
    double ratio() const { return ratio_; }
    // How much older the first frame that process() gives next is than the first frame it is
    // given next, in seconds (the converter's filter delay and what it holds).
    double delay() const;

private:
    Resampler(std::unique_ptr<SampleRateConverter> conv, double ratio);
    std::unique_ptr<SampleRateConverter> conv_;
    double ratio_;
};

}  // namespace mira
