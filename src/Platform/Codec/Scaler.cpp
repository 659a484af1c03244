#include "Platform/Codec/Scaler.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace mira {

namespace {
void noFree(void*, uint8_t*) {}

// Wraps memory we own in a buffer reference, so the library neither copies nor frees it.
AVBufferRef* wrap(uint8_t* data, size_t size) { return av_buffer_create(data, int(size), noFree, nullptr, 0); }

void fillRows(PixelBuffer& dst, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    for (int r = y; r < y + h; ++r) std::memset(dst.plane(0) + size_t(r) * dst.stride(0) + x, 16, size_t(w));
    for (int r = y / 2; r < (y + h) / 2; ++r) std::memset(dst.plane(1) + size_t(r) * dst.stride(1) + x, 128, size_t(w));
}

// Black (video range) everywhere outside the picture.
void fillBorders(PixelBuffer& dst, const ScalerFit& f) {
    int W = dst.width(), H = dst.height();
    fillRows(dst, 0, 0, W, f.y);
    fillRows(dst, 0, f.y + f.height, W, H - f.y - f.height);
    fillRows(dst, 0, f.y, f.x, f.height);
    fillRows(dst, f.x + f.width, f.y, W - f.x - f.width, f.height);
}
}  // namespace

struct Scaler::Impl {
    int threads = 1;
    SwsContext* ctx = nullptr;
    int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
    AVPixelFormat srcFormat = AV_PIX_FMT_BGR0;
    AVFrame* src = av_frame_alloc();
    AVFrame* dst = av_frame_alloc();

    ~Impl() {
        sws_freeContext(ctx);
        av_frame_free(&src);
        av_frame_free(&dst);
    }

    bool prepare(int sw, int sh, int dw, int dh, AVPixelFormat format) {
        if (ctx && sw == srcW && sh == srcH && dw == dstW && dh == dstH && format == srcFormat) return true;
        sws_freeContext(ctx);
        ctx = sws_alloc_context();
        if (!ctx) return false;
        av_opt_set_int(ctx, "srcw", sw, 0);
        av_opt_set_int(ctx, "srch", sh, 0);
        av_opt_set_int(ctx, "src_format", format, 0);
        av_opt_set_int(ctx, "dstw", dw, 0);
        av_opt_set_int(ctx, "dsth", dh, 0);
        av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_NV12, 0);
        // The full bilinear filter keeps text sharp.
        av_opt_set_int(ctx, "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(ctx, "threads", threads, 0);
        if (sws_init_context(ctx, nullptr, nullptr) < 0) {
            sws_freeContext(ctx);
            ctx = nullptr;
            return false;
        }
        // Full-range RGB in, BT.709 video-range Y'CbCr out.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        srcW = sw, srcH = sh, dstW = dw, dstH = dh, srcFormat = format;
        return true;
    }
};

Scaler::Scaler(int threads) : impl_(std::make_unique<Impl>()) { impl_->threads = std::max(1, threads); }
Scaler::~Scaler() = default;

ScalerFit Scaler::fit(int srcW, int srcH, int dstW, int dstH) {
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return {0, 0, dstW & ~1, dstH & ~1};
    // Compare srcW/srcH with dstW/dstH without rounding: fill the width or the height.
    long long a = (long long)srcW * dstH, b = (long long)dstW * srcH;
    int w, h;
    if (a >= b) {
        w = dstW;
        h = int((long long)dstW * srcH / srcW);
    } else {
        h = dstH;
        w = int((long long)dstH * srcW / srcH);
    }
    w = evenSize(w);
    h = evenSize(h);
    int x = ((dstW - w) / 2) & ~1;
    int y = ((dstH - h) / 2) & ~1;
    return {x, y, w, h};
}

bool Scaler::convert(const uint8_t* pixels, int srcW, int srcH, int srcStride, PixelBuffer& out, PixelOrder order) {
    if (!pixels) return false;
    ScalerFit f = fit(srcW, srcH, out.width(), out.height());
    if (srcW == f.width && srcH == f.height) {
        // The usual case (the grab has the cast's size): straight into the frame, no scaling pass.
        NV12Planes planes{out.plane(0) + size_t(f.y) * out.stride(0) + f.x, out.stride(0),
                          out.plane(1) + size_t(f.y / 2) * out.stride(1) + f.x, out.stride(1)};
        convertToNV12(pixels, srcW, srcH, srcStride, order, planes);
        fillBorders(out, f);
        return true;
    }
    AVPixelFormat format = order == PixelOrder::rgbx ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0;
    if (!impl_->prepare(srcW, srcH, f.width, f.height, format)) return false;

    AVFrame* s = impl_->src;
    av_frame_unref(s);
    s->format = format;
    s->width = srcW;
    s->height = srcH;
    s->data[0] = const_cast<uint8_t*>(pixels);
    s->linesize[0] = srcStride;
    s->buf[0] = wrap(s->data[0], size_t(srcStride) * size_t(srcH));

    AVFrame* d = impl_->dst;
    av_frame_unref(d);
    d->format = AV_PIX_FMT_NV12;
    d->width = f.width;
    d->height = f.height;
    d->data[0] = out.plane(0) + size_t(f.y) * out.stride(0) + f.x;
    d->linesize[0] = out.stride(0);
    d->data[1] = out.plane(1) + size_t(f.y / 2) * out.stride(1) + f.x;
    d->linesize[1] = out.stride(1);
    d->buf[0] = wrap(d->data[0], size_t(out.stride(0)) * size_t(f.height));
    d->buf[1] = wrap(d->data[1], size_t(out.stride(1)) * size_t(f.height / 2));
    if (!s->buf[0] || !d->buf[0] || !d->buf[1]) return false;

    d->colorspace = AVCOL_SPC_BT709;
    d->color_range = AVCOL_RANGE_MPEG;
    int rc = sws_scale_frame(impl_->ctx, d, s);
    av_frame_unref(s);
    av_frame_unref(d);
    if (rc < 0) return false;
    fillBorders(out, f);
    return true;
}

}  // namespace mira
