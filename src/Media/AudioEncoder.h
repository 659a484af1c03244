#pragma once
// Opus or AAC-LC packets from 48 kHz interleaved stereo float, each labelled with the
// position of its first sample on the encoder's own 48 kHz timeline. The first block anchors
// that timeline to a host-clock time; later blocks are placed on it by their time stamps.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Media/AudioTap.h"

namespace mira {

class AudioCodec;

class AudioEncoder {
public:
    enum class Codec { opus, aac };
    static constexpr int sampleRate = 48000;
    // Frame durations (ms) that Opus encodes; anything else falls back to defaultOpusFrameMs.
    static constexpr int defaultOpusFrameMs = 10;
    // Opus's complexity. From 7 up its analysis spends far more than the bit rate asked on tonal
    // music (about 185 kbps for 128) and costs about 40 % more; at equal bits the top complexity
    // is only about 0.6 dB better in signal-to-noise ratio (bench/Media/OpusComplexityBench).
    // 5 adds the pitch pre-filter: a quarter more CPU for 0.2 dB on music-like sound.
    static constexpr int opusComplexity = 4;
    static bool isSupportedOpusFrameMs(int ms);
    // The Opus frame duration to use for a requested one: itself when supported, else 10.
    static int opusFrameMs(int requested);

    // packet, timeline index of its first sample, host-clock seconds of index 0. The first
    // sample is the first one a decoder gives back, so the codec's priming (the samples it
    // delays by) is taken off: the index may be negative.
    using FrameHandler = std::function<void(std::vector<uint8_t> packet, int64_t index, double anchorHost)>;

    // Throws Error (domain "AudioEncoder") when the codec cannot be opened.
    // frameMs matters for Opus only; an unsupported value is replaced by 10 ms.
    AudioEncoder(Codec codec, int64_t bitrate, int frameMs, bool adts);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Set before the first block; runs on the queue that feeds the encoder.
    FrameHandler onFrame;

    // A capture's sound: accepted only as 48 kHz 32-bit float; anything else is dropped
    // (and logged once).
    void append(const AudioSampleBuffer& buffer);
    // Interleaved stereo 48 kHz samples whose first sample was heard at host time `pts`.
    void appendInterleaved(std::span<const float> samples, double pts);

    Codec codec() const { return codec_; }
    // Stereo frames per packet: 1024 for AAC, frameMs × 48 for Opus.
    int frameSize() const { return frameSize_; }
    bool adts() const { return adts_; }
    // Frames the codec's output lags its input (Opus's look-ahead, AAC's priming frame).
    int primingFrames() const { return priming_; }

    // The 7-byte ADTS header for an AAC-LC, 48 kHz, stereo payload.
    static std::vector<uint8_t> adtsHeader(size_t payloadLength);
    static const char* name(Codec codec) { return codec == Codec::aac ? "aac" : "opus"; }

private:
    void encodeFrame(std::span<const float> frame);
    void enqueue(std::span<const float> samples);

    Codec codec_;
    int frameSize_;
    bool adts_;
    int priming_ = 0;
    std::unique_ptr<AudioCodec> conv_;
    std::vector<float> fifo_;  // interleaved samples not yet cut into frames, from fifoHead_
    size_t fifoHead_ = 0;      // samples of fifo_ already taken
    int64_t fifoStartSample_ = 0;
    bool anchored_ = false;
    double anchorHost_ = 0;
    std::vector<int64_t> inputIndexes_;  // one per frame in the codec whose packet is still due
    bool warnedFormat_ = false;
    float levelPeak_ = 0;
    int64_t levelFrames_ = 0;
    int debugFrames_ = 0;
    bool debug_;
};

}  // namespace mira
