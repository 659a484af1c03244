#include "Platform/Codec/H264Codec.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace mira {

namespace {
void noFree(void*, uint8_t*) {}
}  // namespace

// Measured on text, scrolling and video in a window from 720p to 2160p at 60 fps and 10 Mbps:
// the fastest preset also gave the best PSNR of the four fastest and, at up to 1440p, an SSIM
// as good (no adaptive quantisation or deblocking to soften text edges), for less CPU.
std::string h264Preset(int, int) { return "ultrafast"; }

int h264Threads(int width, int height) { return (long long)width * height > 1280LL * 720 ? 4 : 2; }

struct H264Codec::Impl {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool lowLatency = false;

    ~Impl() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

namespace {
// One attempt to open the encoder; the error code of the library, or 0.
int openCodec(const H264Settings& s, bool zeroLatency, AVCodecContext** out) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return AVERROR(ENOMEM);
    int fps = std::max(1, s.fps);
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->time_base = {1, 1000000};  // time stamps in microseconds of host time
    c->framerate = {fps, 1};
    c->gop_size = fps * 10;       // a key frame at least every 10 s
    c->max_b_frames = 0;          // decoding order = presentation order
    c->profile = FF_PROFILE_H264_HIGH;
    if (s.bitrate > 0) {
        c->bit_rate = s.bitrate;
        c->rc_max_rate = s.bitrate;
        c->rc_buffer_size = std::max(s.bitrate / 2, 200000);
    }
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->thread_count = s.threads > 0 ? s.threads : h264Threads(s.width, s.height);

    AVDictionary* opts = nullptr;
    std::string preset = !s.preset.empty() ? s.preset : h264Preset(s.width, s.height);
    av_dict_set(&opts, "preset", preset.c_str(), 0);
    if (zeroLatency) av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);  // a forced key frame is an IDR frame
    // Parameter sets before every IDR frame (in the stream, not in extradata). The 8x8
    // transform keeps the stream High profile: the fastest preset leaves it out and would make
    // it Constrained Baseline; the others use it anyway.
    av_dict_set(&opts, "x264-params", "repeat-headers=1:8x8dct=1", 0);
    int rc = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        avcodec_free_context(&c);
        return rc;
    }
    *out = c;
    return 0;
}
}  // namespace

Result<std::unique_ptr<H264Codec>> H264Codec::open(const H264Settings& s) {
    // The library's chatter (capabilities, closing statistics) stays out of our output.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    auto impl = std::make_unique<Impl>();
    if (!impl->frame || !impl->packet) return Error(kDomain, AVERROR(ENOMEM), "out of memory");
    int rc = openCodec(s, true, &impl->ctx);
    impl->lowLatency = rc == 0;
    if (rc < 0) rc = openCodec(s, false, &impl->ctx);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        return Error(kDomain, rc, text);
    }
    return std::unique_ptr<H264Codec>(new H264Codec(std::move(impl)));
}

H264Codec::H264Codec(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Codec::~H264Codec() = default;

bool H264Codec::lowLatency() const { return impl_->lowLatency; }

bool H264Codec::encode(const PixelBuffer& in, int64_t pts, bool forceKey,
                       const std::function<void(const Packet&)>& out) {
    AVCodecContext* c = impl_->ctx;
    if (in.width() != c->width || in.height() != c->height) return false;
    AVFrame* f = impl_->frame;
    av_frame_unref(f);
    f->format = AV_PIX_FMT_NV12;
    f->width = in.width();
    f->height = in.height();
    // The library copies the picture into its own frames while encoding; a reference that
    // frees nothing spares it a copy of ours first.
    for (int i = 0; i < 2; ++i) {
        f->data[i] = const_cast<uint8_t*>(in.plane(i));
        f->linesize[i] = in.stride(i);
        size_t rows = size_t(i == 0 ? in.height() : in.height() / 2);
        f->buf[i] = av_buffer_create(f->data[i], int(size_t(in.stride(i)) * rows), noFree, nullptr, 0);
        if (!f->buf[i]) return false;
    }
    f->pts = pts;
    f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    f->color_primaries = AVCOL_PRI_BT709;
    f->color_trc = AVCOL_TRC_BT709;
    f->colorspace = AVCOL_SPC_BT709;
    f->color_range = AVCOL_RANGE_MPEG;
    int rc = avcodec_send_frame(c, f);
    av_frame_unref(f);
    if (rc < 0) return false;
    AVPacket* p = impl_->packet;
    while ((rc = avcodec_receive_packet(c, p)) == 0) {
        out(Packet{{p->data, size_t(p->size)}, (p->flags & AV_PKT_FLAG_KEY) != 0, p->pts});
        av_packet_unref(p);
    }
    return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF;
}

}  // namespace mira
