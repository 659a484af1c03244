/*
 * Turns 48 kHz interleaved stereo float into Opus or AAC packets behind one send/receive pair.
 * Opening picks the path for the object's lifetime: Opus state is filled by a helper that calls
 * libopus directly, while AAC sets up a libavcodec context with one reusable frame and packet. A
 * caller sends one frame, then receives until the result is empty; on the Opus path a second send
 * without a receive in between is refused. Both paths report libavutil status codes, so one
 * function can turn any of them into text.
 */
#include "Platform/Codec/AudioCodec.h"

#include <opus/opus_multistream.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace mira {

namespace {

// Opus is called directly, not through libavcodec's wrapper, which allocates a new packet for
// every 10 ms of sound. The settings are the wrapper's, so the packets are the same.
struct OpusState {
    // Owned here and null until creation succeeds, so a state dropped halfway through opening is
    // still destroyed correctly.
    OpusMSEncoder* encoder = nullptr;
    int frameSize = 0;
    // Encoder delay in samples at 48 kHz, read back from libopus once the settings are applied.
    int lookahead = 0;
    std::vector<uint8_t> packet;  // the largest packet Opus can make, allocated once
    int packetSize = -1;          // -1: no packet waiting
    std::array<uint8_t, 19> head{};
    ~OpusState() {
        if (encoder) opus_multistream_encoder_destroy(encoder);
    }
};

// libavcodec's codes for Opus's statuses, so that callers see one kind of code.
int opusStatus(int status) {
    // The mapping matters for messages too: errorText() understands libavutil's codes, not
    // libopus's own small negative numbers.
    switch (status) {
    case OPUS_OK: return 0;
    case OPUS_BAD_ARG: return AVERROR(EINVAL);
    case OPUS_INTERNAL_ERROR: return AVERROR(EFAULT);
    case OPUS_INVALID_PACKET: return AVERROR_INVALIDDATA;
    case OPUS_UNIMPLEMENTED: return AVERROR(ENOSYS);
    case OPUS_ALLOC_FAIL: return AVERROR(ENOMEM);
    default: return AVERROR_UNKNOWN;
    }
}

// Writes the low `bytes` bytes of v, least significant first, whatever the host's byte order:
// 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void putLE(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Holds either `opus` or the three libavcodec objects, and the other methods choose their path by
// testing `opus`. The free functions accept null pointers, so an Impl abandoned partway through
// open() releases just what it had acquired.
struct AudioCodec::Impl {
    std::unique_ptr<OpusState> opus;  // set for Opus; AAC goes through libavcodec
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool planar = false;
    int64_t nextPts = 0;
    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

namespace {
// Builds a complete encoder state or returns an error; on an early return the unique_ptr destroys
// whatever encoder already exists.
Result<std::unique_ptr<OpusState>> openOpusState(int64_t bitrate, int frameSize, int complexity) {
    auto failed = [](int status) -> Result<std::unique_ptr<OpusState>> {
        return Error(AudioCodec::kDomain, status, AudioCodec::errorText(status));
    };
    // The frame lengths Opus takes at 48 kHz: 2.5 to 120 ms.
    static constexpr int lengths[] = {120, 240, 480, 960, 1920, 2880, 3840, 4800, 5760};
    if (std::find(std::begin(lengths), std::end(lengths), frameSize) == std::end(lengths)) return failed(AVERROR(EINVAL));
    // No rate: the usual stereo default. Outside Opus's range: refused, not clamped.
    if (bitrate == 0) bitrate = 96000;
    // This range also guarantees that the later cast to opus_int32 loses nothing.
    if (bitrate < 500 || bitrate > 512000) return failed(AVERROR(EINVAL));
    auto opus = std::make_unique<OpusState>();
    const unsigned char mapping[2] = {0, 1};
    int st = OPUS_OK;
    // Two channels in one stream, which is coupled (stereo); the mapping sends input 0 to its left
    // and input 1 to its right.
    opus->encoder = opus_multistream_encoder_create(48000, 2, 1, 1, mapping, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &st);
    // A null encoder with an OK status is reported as an allocation failure, so an error never
    // carries the success code 0.
    if (!opus->encoder || st != OPUS_OK) return failed(opusStatus(st == OPUS_OK ? OPUS_ALLOC_FAIL : st));
    // The chain below stops at the first refused setting, leaving that call's status in st.
    OpusMSEncoder* e = opus->encoder;
    // Unconstrained VBR, no loss protection, phase inversion kept: libavcodec's defaults.
    if ((st = opus_multistream_encoder_ctl(e, OPUS_SET_BITRATE(opus_int32(bitrate)))) != OPUS_OK ||
        (st = opus_multistream_encoder_ctl(e, OPUS_SET_COMPLEXITY(complexity))) != OPUS_OK ||
        (st = opus_multistream_encoder_ctl(e, OPUS_SET_VBR(1))) != OPUS_OK ||
        (st = opus_multistream_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0))) != OPUS_OK ||
        (st = opus_multistream_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0))) != OPUS_OK ||
        (st = opus_multistream_encoder_ctl(e, OPUS_SET_INBAND_FEC(0))) != OPUS_OK ||
        (st = opus_multistream_encoder_ctl(e, OPUS_SET_PHASE_INVERSION_DISABLED(0))) != OPUS_OK ||
        (st = opus_multistream_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&opus->lookahead))) != OPUS_OK)
        return failed(opusStatus(st));
    opus->frameSize = frameSize;
    // Six frames of the largest size with the longest packet header, as opus-tools allows.
    opus->packet.resize(1275 * 6 + 7);
    // OpusHead: version 1, 2 channels, pre-skip, input rate, gain 0, channel mapping family 0.
    auto& h = opus->head;
    std::memcpy(h.data(), "OpusHead", 8);
    h[8] = 1;
    h[9] = 2;
    // Bytes 10 and 11 hold the pre-skip, the same number initialPadding() returns. Bytes 16 to 18
    // (gain and mapping family) keep the zeros the array was initialised with.
    putLE(&h[10], uint32_t(opus->lookahead), 2);
    putLE(&h[12], 48000, 4);
    return opus;
}
}  // namespace

AudioCodec::AudioCodec(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioCodec::~AudioCodec() = default;

Result<std::unique_ptr<AudioCodec>> AudioCodec::open(Kind kind, int64_t bitrate, int frameSize, int complexity) {
    int st = 0;
    auto failed = [](int status) -> Result<std::unique_ptr<AudioCodec>> {
        return Error(kDomain, status, errorText(status));
    };
    // Limits shared by both kinds; the narrower Opus ones are checked in openOpusState(). A
    // bitrate of 0 passes here because it means "not specified".
    if (bitrate < 0 || bitrate > std::numeric_limits<uint32_t>::max() || frameSize <= 0 || complexity < 0 ||
        complexity > 10) {
        st = AVERROR(EINVAL);
        return failed(st);
    }
    if (kind == Kind::opus) {
        auto opus = openOpusState(bitrate, frameSize, complexity);
        if (!opus) return Error(opus.error());
        auto impl = std::make_unique<Impl>();
        impl->opus = std::move(opus).value();
        return std::unique_ptr<AudioCodec>(new AudioCodec(std::move(impl)));
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        st = AVERROR_ENCODER_NOT_FOUND;
        return failed(st);
    }
    // The encoders' statistics at close would go to the user's terminal.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    // From here on impl owns each allocation, so every early return below frees them.
    auto impl = std::make_unique<Impl>();
    impl->ctx = avcodec_alloc_context3(codec);
    impl->frame = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (!impl->ctx || !impl->frame || !impl->packet) {
        st = AVERROR(ENOMEM);
        return failed(st);
    }
    AVCodecContext* c = impl->ctx;
    c->sample_rate = 48000;
    c->time_base = AVRational{1, 48000};
    c->bit_rate = bitrate;
    av_channel_layout_default(&c->ch_layout, 2);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->profile = FF_PROFILE_AAC_LOW;
    impl->planar = true;
    st = avcodec_open2(c, codec, nullptr);
    if (st < 0) return failed(st);
    // frame_size is known only after avcodec_open2(). Accepting a mismatch would make send() fill
    // frames of the wrong length: AAC-LC here uses 1024, so asking for 960 ends in this error.
    if (c->frame_size != frameSize) {  // the library chose another frame length than asked
        st = AVERROR(EINVAL);
        return failed(st);
    }
    // av_frame_get_buffer() sizes the planes from the format, sample count and channel layout, so
    // all of them must be set before it is called.
    impl->frame->format = c->sample_fmt;
    impl->frame->nb_samples = frameSize;
    impl->frame->sample_rate = 48000;
    if ((st = av_channel_layout_copy(&impl->frame->ch_layout, &c->ch_layout)) < 0 ||
        (st = av_frame_get_buffer(impl->frame, 0)) < 0)
        return failed(st);
    return std::unique_ptr<AudioCodec>(new AudioCodec(std::move(impl)));
}

int AudioCodec::frameSize() const { return impl_->opus ? impl_->opus->frameSize : impl_->ctx->frame_size; }

int AudioCodec::send(std::span<const float> in) {
    if (auto* opus = impl_->opus.get()) {
        // Counts floats, not frames: a frameSize of 480 needs 960 values. Anything beyond that is
        // ignored.
        if (in.size() < 2 * size_t(opus->frameSize)) return AVERROR(EINVAL);
        // There is one packet buffer, so encoding again now would overwrite a packet the caller
        // has not seen.
        if (opus->packetSize >= 0) return AVERROR(EAGAIN);  // the last packet was not taken yet
        const int n = opus_multistream_encode_float(opus->encoder, in.data(), opus->frameSize, opus->packet.data(),
                                                    opus_int32(opus->packet.size()));
        if (n < 0) return opusStatus(n);
        opus->packetSize = n;
        return 0;
    }
    AVFrame* f = impl_->frame;
    const size_t n = size_t(f->nb_samples);
    if (in.size() < 2 * n) return AVERROR(EINVAL);
    // The encoder may still hold a reference to the last frame's buffer.
    if (int st = av_frame_make_writable(f); st < 0) return st;
    // Planar format wants one array per channel: L0 R0 L1 R1 becomes L0 L1 and R0 R1.
    if (impl_->planar) {
        auto* l = reinterpret_cast<float*>(f->data[0]);
        auto* r = reinterpret_cast<float*>(f->data[1]);
        for (size_t i = 0; i < n; ++i) {
            l[i] = in[2 * i];
            r[i] = in[2 * i + 1];
        }
    } else {
        std::memcpy(f->data[0], in.data(), 2 * n * sizeof(float));
    }
    // Time stamps count samples, matching the 1/48000 time base: with 1024-sample frames they run
    // 0, 1024, 2048.
    f->pts = impl_->nextPts;
    impl_->nextPts += f->nb_samples;
    return avcodec_send_frame(impl_->ctx, f);
}

int AudioCodec::receive(std::span<const uint8_t>* out) {
    *out = {};
    // Hands the waiting packet out once and marks the buffer free, which lets the next send()
    // proceed. The span points into that buffer, so the next encode overwrites it.
    if (auto* opus = impl_->opus.get()) {
        if (opus->packetSize >= 0) *out = std::span<const uint8_t>(opus->packet.data(), size_t(opus->packetSize));
        opus->packetSize = -1;
        return 0;
    }
    // Drops the previous packet's data, which ends the life of the span returned last time.
    av_packet_unref(impl_->packet);
    int st = avcodec_receive_packet(impl_->ctx, impl_->packet);
    // Needing more input is not a failure: the caller gets 0 and the empty span set above.
    if (st == AVERROR(EAGAIN)) return 0;
    if (st < 0) return st;
    *out = std::span<const uint8_t>(impl_->packet->data, size_t(impl_->packet->size));
    return 0;
}

// The span refers to memory owned by the codec and must not outlive it.
std::span<const uint8_t> AudioCodec::extradata() const {
    if (impl_->opus) return impl_->opus->head;
    return {impl_->ctx->extradata, size_t(impl_->ctx->extradata_size)};
}

int AudioCodec::initialPadding() const { return impl_->opus ? impl_->opus->lookahead : impl_->ctx->initial_padding; }

// Expects a libavutil code; libopus statuses have to pass through opusStatus() first.
std::string AudioCodec::errorText(int status) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, buf, sizeof buf);
    return buf;
}

}  // namespace mira
