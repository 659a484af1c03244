#include "Platform/Codec/AudioCodec.h"

#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace mira {

struct AudioCodec::Impl {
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

AudioCodec::AudioCodec(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioCodec::~AudioCodec() = default;

Result<std::unique_ptr<AudioCodec>> AudioCodec::open(Kind kind, int64_t bitrate, int frameSize, int complexity) {
    int st = 0;
    auto failed = [](int status) -> Result<std::unique_ptr<AudioCodec>> {
        return Error(kDomain, status, errorText(status));
    };
    if (bitrate < 0 || bitrate > std::numeric_limits<uint32_t>::max() || frameSize <= 0 || complexity < 0 ||
        complexity > 10) {
        st = AVERROR(EINVAL);
        return failed(st);
    }
    const AVCodec* codec = kind == Kind::opus ? avcodec_find_encoder_by_name("libopus")
                                              : avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        st = AVERROR_ENCODER_NOT_FOUND;
        return failed(st);
    }
    // The encoders' statistics at close would go to the user's terminal.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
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
    AVDictionary* opts = nullptr;
    if (kind == Kind::opus) {
        c->sample_fmt = AV_SAMPLE_FMT_FLT;
        c->compression_level = complexity;  // the wrapper hands it to Opus as its complexity
        av_dict_set(&opts, "application", "lowdelay", 0);
        // As a number, not a text: the library reads texts with strtod, which follows the
        // process locale and would take "2.5" for 2 under a decimal comma.
        st = av_opt_set_double(c->priv_data, "frame_duration", frameSize / 48.0, 0);
        if (st < 0) {
            av_dict_free(&opts);
            return failed(st);
        }
    } else {
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->profile = FF_PROFILE_AAC_LOW;
        impl->planar = true;
    }
    st = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (st < 0) return failed(st);
    if (c->frame_size != frameSize) {  // the library chose another frame length than asked
        st = AVERROR(EINVAL);
        return failed(st);
    }
    impl->frame->format = c->sample_fmt;
    impl->frame->nb_samples = frameSize;
    impl->frame->sample_rate = 48000;
    if ((st = av_channel_layout_copy(&impl->frame->ch_layout, &c->ch_layout)) < 0 ||
        (st = av_frame_get_buffer(impl->frame, 0)) < 0)
        return failed(st);
    return std::unique_ptr<AudioCodec>(new AudioCodec(std::move(impl)));
}

int AudioCodec::frameSize() const { return impl_->ctx->frame_size; }

int AudioCodec::send(std::span<const float> in) {
    AVFrame* f = impl_->frame;
    const size_t n = size_t(f->nb_samples);
    if (in.size() < 2 * n) return AVERROR(EINVAL);
    // The encoder may still hold a reference to the last frame's buffer.
    if (int st = av_frame_make_writable(f); st < 0) return st;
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
    f->pts = impl_->nextPts;
    impl_->nextPts += f->nb_samples;
    return avcodec_send_frame(impl_->ctx, f);
}

int AudioCodec::receive(std::span<const uint8_t>* out) {
    *out = {};
    av_packet_unref(impl_->packet);
    int st = avcodec_receive_packet(impl_->ctx, impl_->packet);
    if (st == AVERROR(EAGAIN)) return 0;
    if (st < 0) return st;
    *out = std::span<const uint8_t>(impl_->packet->data, size_t(impl_->packet->size));
    return 0;
}

std::span<const uint8_t> AudioCodec::extradata() const {
    return {impl_->ctx->extradata, size_t(impl_->ctx->extradata_size)};
}

int AudioCodec::initialPadding() const { return impl_->ctx->initial_padding; }

std::string AudioCodec::errorText(int status) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, buf, sizeof buf);
    return buf;
}

}  // namespace mira
