#include "Media/AudioEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Codec/AudioCodec.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/NumberText.h"
#include "Support/Util.h"

namespace mira {

namespace {
// A block up to 40 ms after the end of the timeline leaves a gap that is filled with silence;
// a longer gap starts the timeline afresh at the block.
constexpr int64_t resyncThreshold = 1920;
// Block times are rounded to whole samples: one sample either way is still contiguous.
constexpr int64_t roundingSlack = 1;
constexpr size_t maxQueuedIndexes = 8;
}  // namespace

bool AudioEncoder::isSupportedOpusFrameMs(int ms) {
    return ms == 5 || ms == 10 || ms == 20 || ms == 40 || ms == 60;
}

int AudioEncoder::opusFrameMs(int requested) {
    return isSupportedOpusFrameMs(requested) ? requested : defaultOpusFrameMs;
}

AudioEncoder::AudioEncoder(Codec codec, int64_t bitrate, int frameMs, bool adts)
    : codec_(codec), adts_(adts), debug_(Log::debugEnabled()) {
    if (codec == Codec::opus) {
        // A frame of 0 or a length Opus cannot encode would stall the queue that feeds us.
        const int ms = opusFrameMs(frameMs);
        if (ms != frameMs)
            Log::info("Opus frame duration " + std::to_string(frameMs) + " ms is not supported; using " +
                      std::to_string(ms) + " ms");
        frameSize_ = ms * sampleRate / 1000;
    } else {
        frameSize_ = 1024;
    }
    auto opened = AudioCodec::open(codec == Codec::aac ? AudioCodec::Kind::aac : AudioCodec::Kind::opus, bitrate,
                                   frameSize_, opusComplexity);
    if (!opened) {
        const int status = opened.error().code;
        throw Error("AudioEncoder", status,
                    std::string("Could not create ") + name(codec) + " encoder (" + std::to_string(status) + ")");
    }
    conv_ = std::move(opened).value();
    priming_ = std::max(conv_->initialPadding(), 0);
    fifo_.reserve(size_t(4 * frameSize_ + 2 * resyncThreshold + 8192));
    inputIndexes_.reserve(maxQueuedIndexes + 2);
}

AudioEncoder::~AudioEncoder() = default;

void AudioEncoder::append(const AudioSampleBuffer& buffer) {
    if (!buffer.format || buffer.numSamples == 0) return;
    const AudioStreamDescription& f = *buffer.format;
    const bool ok = f.formatID == AudioStreamDescription::linearPCM && f.isFloat() && f.bitsPerChannel == 32 &&
                    std::isfinite(f.sampleRate) && int64_t(f.sampleRate) == sampleRate;
    if (!ok) {
        if (!warnedFormat_) {
            warnedFormat_ = true;
            Log::info("Unsupported audio format: " + f.describe());
        }
        return;
    }
    if (buffer.buffers.empty()) return;
    std::vector<float> samples = interleaveStereo(buffer.buffers, f);
    appendInterleaved(samples, buffer.pts);
}

void AudioEncoder::appendInterleaved(std::span<const float> samples, double pts) {
    if (samples.size() < 2) return;
    samples = samples.first(samples.size() & ~size_t(1));  // whole frames only: a stray sample would swap L and R
    if (!anchored_) {
        anchored_ = true;
        anchorHost_ = pts;
    }
    // Every block is put where its time stamp says: its first sample was heard at `pts`, so each
    // frame's first sample is the time of the block it starts in plus its offset in that block.
    const int64_t expected = fifoStartSample_ + int64_t((fifo_.size() - fifoHead_) / 2);
    const int64_t actual = std::llround((pts - anchorHost_) * sampleRate);
    const int64_t drift = actual - expected;
    if (drift > resyncThreshold) {
        if (debug_) Log::info("[audio] timeline resync by " + std::to_string(drift) + " samples");
        fifo_.clear();
        fifoHead_ = 0;
        fifoStartSample_ = actual;
    } else if (drift > roundingSlack) {
        fifo_.insert(fifo_.end(), 2 * size_t(drift), 0.0f);
    } else if (drift < -roundingSlack) {
        // Never step back: positions already on the timeline would get a second packet (and
        // the TV would see repeated RTP times). Drop the part of the block that overlaps them.
        if (debug_ && drift < -resyncThreshold) Log::info("[audio] timeline resync by " + std::to_string(drift) + " samples");
        const size_t overlap = std::min(size_t(-drift), samples.size() / 2);
        samples = samples.subspan(2 * overlap);
        if (samples.empty()) return;
    }
    enqueue(samples);
}

void AudioEncoder::enqueue(std::span<const float> samples) {
    fifo_.insert(fifo_.end(), samples.begin(), samples.end());
    if (debug_) {
        for (float s : samples) levelPeak_ = std::max(levelPeak_, std::fabs(s));
        levelFrames_ += int64_t(samples.size() / 2);
        if (levelFrames_ >= sampleRate) {
            Log::info(formatC("[audio] capture peak level %.4f", double(levelPeak_)));
            levelPeak_ = 0;
            levelFrames_ = 0;
        }
    }
    const size_t frameSamples = 2 * size_t(frameSize_);
    while (fifo_.size() - fifoHead_ >= frameSamples) {
        inputIndexes_.push_back(fifoStartSample_);
        fifoStartSample_ += frameSize_;
        encodeFrame(std::span<const float>(fifo_).subspan(fifoHead_, frameSamples));
        fifoHead_ += frameSamples;
    }
    // What is left is less than one frame: moving it to the front is cheap and keeps the
    // buffer from growing.
    fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(fifoHead_));
    fifoHead_ = 0;
}

void AudioEncoder::encodeFrame(std::span<const float> frame) {
    if (!conv_ || !anchored_) return;
    if (conv_->send(frame) >= 0) {
        for (;;) {
            std::span<const uint8_t> out;
            if (conv_->receive(&out) < 0 || out.empty()) break;
            int64_t index = fifoStartSample_;
            if (!inputIndexes_.empty()) {
                index = inputIndexes_.front();
                inputIndexes_.erase(inputIndexes_.begin());
            }
            index -= priming_;
            std::vector<uint8_t> packet;
            const bool header = codec_ == Codec::aac && adts_;
            packet.reserve(out.size() + (header ? 7 : 0));
            if (header) packet = adtsHeader(out.size());
            packet.insert(packet.end(), out.begin(), out.end());
            if (debug_ && debugFrames_ < 4) {
                ++debugFrames_;
                const auto first = std::span<const uint8_t>(packet).first(std::min<size_t>(8, packet.size()));
                Log::info(std::string("[audio] ") + name(codec_) + " frame " + std::to_string(packet.size()) +
                          " bytes, first bytes " + hex(first) + ", index " + std::to_string(index));
            }
            if (onFrame) onFrame(std::move(packet), index, anchorHost_);
        }
    }
    // A codec that fails keeps the index queued; the cap keeps that queue short.
    if (inputIndexes_.size() > maxQueuedIndexes)
        inputIndexes_.erase(inputIndexes_.begin(), inputIndexes_.end() - std::ptrdiff_t(maxQueuedIndexes));
}

std::vector<uint8_t> AudioEncoder::adtsHeader(size_t payloadLength) {
    // AAC-LC frames are at most 768 bytes per channel, far inside the 13-bit length field.
    const size_t l = payloadLength + 7;
    return {0xFF, 0xF1, 0x4C, uint8_t(0x80 | (l >> 11)), uint8_t((l >> 3) & 0xFF), uint8_t(((l & 7) << 5) | 0x1F),
            0xFC};
}

}  // namespace mira
