#pragma once
// Opus (libopus, low-delay, called directly) and AAC-LC (libavcodec's native encoder), for 48 kHz
// interleaved stereo float. One frame in, zero or more packets out; buffers are reused.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Platform/Runtime/Error.h"

namespace mira {

class AudioCodec {
public:
    static constexpr const char* kDomain = "AudioCodec";
    enum class Kind { opus, aac };

    // Opens the encoder. frameSize: stereo frames per packet (Opus: 48 × ms; AAC: 1024).
    // complexity: Opus's, 0 (cheapest) to 10 (the library's default); AAC ignores it.
    // The error's code is the library's negative status when it cannot be opened.
    static Result<std::unique_ptr<AudioCodec>> open(Kind kind, int64_t bitrate, int frameSize, int complexity = 10);
    ~AudioCodec();
    AudioCodec(const AudioCodec&) = delete;
    AudioCodec& operator=(const AudioCodec&) = delete;

    int frameSize() const;
    // Encodes exactly frameSize() interleaved stereo frames. 0 or a negative status.
    int send(std::span<const float> interleaved);
    // The next finished packet, valid until the next call; empty when the encoder needs more
    // input. A negative status on failure.
    int receive(std::span<const uint8_t>* packet);
    // Codec extradata (AAC: AudioSpecificConfig; Opus: OpusHead), possibly empty.
    std::span<const uint8_t> extradata() const;
    // Samples the codec adds in front of the first packet (priming).
    int initialPadding() const;

    static std::string errorText(int status);

private:
    struct Impl;
    explicit AudioCodec(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
