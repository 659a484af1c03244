#include "Platform/Codec/Scaler.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Runtime/ThreadName.h"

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
// Runs one job in bands: band 0 on the caller, the others on workers of its own, started on
// first use and joined when it goes. A 2160p conversion is bound by memory, and one thread
// alone would take a good part of a frame period.
class Bands {
public:
    explicit Bands(int count) : count_(std::max(1, count)) {}
    ~Bands() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        start_.notify_all();
        for (auto& t : workers_) t.join();
    }
    int count() const { return count_; }

    // job(band) for every band; returns once all have run.
    template <class Job>
    void run(Job& job) {
        if (count_ == 1) return job(0);
        std::unique_lock g(m_);
        if (workers_.empty())
            for (int band = 1; band < count_; ++band) workers_.emplace_back([this, band] { work(band); });
        job_ = &job;
        call_ = [](void* j, int band) { (*static_cast<Job*>(j))(band); };
        pending_ = count_ - 1;
        ++generation_;
        g.unlock();
        start_.notify_all();
        job(0);
        g.lock();
        done_.wait(g, [&] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    void work(int band) {
        nameThisThread("convert");
        uint64_t seen = 0;
        std::unique_lock g(m_);
        for (;;) {
            start_.wait(g, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            void* job = job_;
            auto call = call_;
            g.unlock();
            call(job, band);
            g.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }

    const int count_;
    std::mutex m_;
    std::condition_variable start_, done_;
    std::vector<std::thread> workers_;
    void* job_ = nullptr;
    void (*call_)(void*, int) = nullptr;
    uint64_t generation_ = 0;
    int pending_ = 0;
    bool stop_ = false;
};

// Marks the 16-pixel-wide blocks in which `rows` rows of `width` bytes differ between two planes.
void markChanged(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int rows,
                 uint8_t* changed) {
    const int whole = width / 16, across = (width + 15) / 16;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* p = a + size_t(r) * size_t(strideA);
        const uint8_t* q = b + size_t(r) * size_t(strideB);
        for (int bx = 0; bx < whole; ++bx) {
            if (changed[bx]) continue;  // on a moving picture most blocks are known after a row
            uint64_t p0, p1, q0, q1;
            std::memcpy(&p0, p + 16 * bx, 8), std::memcpy(&p1, p + 16 * bx + 8, 8);
            std::memcpy(&q0, q + 16 * bx, 8), std::memcpy(&q1, q + 16 * bx + 8, 8);
            changed[bx] |= ((p0 ^ q0) | (p1 ^ q1)) != 0;
        }
        if (across > whole && !changed[whole])
            changed[whole] |= std::memcmp(p + 16 * whole, q + 16 * whole, size_t(width - 16 * whole)) != 0;
    }
}

// The conversion in bands of whole 16-row block rows (the last may be shorter). With a previous
// frame of the same size, each block row is also compared with it while it is still in the
// cache, and the 16x16 blocks that differ are marked in `changed`.
void convertInBands(Bands& bands, const uint8_t* pixels, int w, int h, int stride, PixelOrder order,
                    const NV12Planes& dst, const PixelBuffer* previous = nullptr, uint8_t* changed = nullptr) {
    const int n = bands.count();
    const int blockRows = (h + 15) / 16, perBand = (blockRows + n - 1) / n;
    const int across = (w + 15) / 16;
    auto job = [&](int band) {
        const int first = std::min(blockRows, band * perBand), last = std::min(blockRows, first + perBand);
        for (int br = first; br < last; ++br) {
            const int y = br * 16, rows = std::min(16, h - y);
            uint8_t* luma = dst.luma + size_t(y) * size_t(dst.lumaStride);
            uint8_t* chroma = dst.chroma + size_t(y / 2) * size_t(dst.chromaStride);
            convertToNV12(pixels + size_t(y) * size_t(stride), w, rows, stride, order,
                          {luma, dst.lumaStride, chroma, dst.chromaStride});
            if (!previous || !changed) continue;
            uint8_t* marks = changed + size_t(br) * size_t(across);
            markChanged(luma, dst.lumaStride, previous->plane(0) + size_t(y) * size_t(previous->stride(0)),
                        previous->stride(0), w, rows, marks);
            markChanged(chroma, dst.chromaStride, previous->plane(1) + size_t(y / 2) * size_t(previous->stride(1)),
                        previous->stride(1), w, rows / 2, marks);
        }
    };
    bands.run(job);
}
}  // namespace

struct Scaler::Impl {
    explicit Impl(int t) : threads(std::max(1, t)), bands(threads) {}
    int threads = 1;
    Bands bands;
    SwsContext* ctx = nullptr;
    int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
    AVPixelFormat srcFormat = AV_PIX_FMT_BGR0;
    AVFrame* src = av_frame_alloc();
    AVFrame* dst = av_frame_alloc();
    // The source converted to NV12 before it is scaled; made again only when the source's size changes.
    std::shared_ptr<PixelBufferPool> stagePool;
    PixelBufferRef staged;
    // The frame converted last by convert(..., PixelBufferRef), kept to compare the next with.
    PixelBufferRef previous;

    ~Impl() {
        sws_freeContext(ctx);
        av_frame_free(&src);
        av_frame_free(&dst);
    }

    PixelBuffer& stage(int w, int h) {
        if (!staged || staged->width() != w || staged->height() != h) {
            staged.reset();
            stagePool = PixelBufferPool::make(w, h);
            staged = stagePool->get();
        }
        return *staged;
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
        // Full-range RGB or video-range NV12 in, BT.709 video-range Y'CbCr out.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(ctx, bt709, format == AV_PIX_FMT_NV12 ? 0 : 1, bt709, 0, 0, 1 << 16, 1 << 16);
        srcW = sw, srcH = sh, dstW = dw, dstH = dh, srcFormat = format;
        return true;
    }

    // Scales a picture of one plane (RGB) or two (NV12) into the fit's area of the frame.
    bool scale(const uint8_t* const planes[2], const int strides[2], AVPixelFormat format, int sw, int sh,
               const ScalerFit& f, PixelBuffer& out) {
        if (!prepare(sw, sh, f.width, f.height, format)) return false;
        av_frame_unref(src);
        src->format = format;
        src->width = sw;
        src->height = sh;
        src->colorspace = AVCOL_SPC_BT709;
        src->color_range = format == AV_PIX_FMT_NV12 ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
        bool ok = true;
        for (int i = 0; i < 2 && planes[i]; ++i) {
            src->data[i] = const_cast<uint8_t*>(planes[i]);
            src->linesize[i] = strides[i];
            src->buf[i] = wrap(src->data[i], size_t(strides[i]) * size_t(i == 0 ? sh : sh / 2));
            ok = ok && src->buf[i];
        }

        av_frame_unref(dst);
        dst->format = AV_PIX_FMT_NV12;
        dst->width = f.width;
        dst->height = f.height;
        dst->data[0] = out.plane(0) + size_t(f.y) * out.stride(0) + f.x;
        dst->linesize[0] = out.stride(0);
        dst->data[1] = out.plane(1) + size_t(f.y / 2) * out.stride(1) + f.x;
        dst->linesize[1] = out.stride(1);
        dst->buf[0] = wrap(dst->data[0], size_t(out.stride(0)) * size_t(f.height));
        dst->buf[1] = wrap(dst->data[1], size_t(out.stride(1)) * size_t(f.height / 2));
        dst->colorspace = AVCOL_SPC_BT709;
        dst->color_range = AVCOL_RANGE_MPEG;
        ok = ok && dst->buf[0] && dst->buf[1] && sws_scale_frame(ctx, dst, src) >= 0;
        av_frame_unref(src);
        av_frame_unref(dst);
        return ok;
    }
};

Scaler::Scaler(int threads) : impl_(std::make_unique<Impl>(threads)) {}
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
    return convert(pixels, srcW, srcH, srcStride, out, order, nullptr);
}

bool Scaler::convert(const uint8_t* pixels, int srcW, int srcH, int srcStride, const PixelBufferRef& out,
                     PixelOrder order) {
    PixelBufferRef previous = std::move(impl_->previous);
    if (!out) return false;
    if (previous && (previous == out || previous->width() != out->width() || previous->height() != out->height()))
        previous.reset();
    const bool ok = convert(pixels, srcW, srcH, srcStride, *out, order, previous.get());
    if (ok) impl_->previous = out;
    return ok;
}

bool Scaler::convert(const uint8_t* pixels, int srcW, int srcH, int srcStride, PixelBuffer& out, PixelOrder order,
                     const PixelBuffer* previous) {
    if (!pixels) return false;
    // Read first: a picture written after this point is not the one compared with.
    const uint64_t base = previous ? previous->version() : 0;
    bool compared = false;
    ScalerFit f = fit(srcW, srcH, out.width(), out.height());
    if (srcW == f.width && srcH == f.height) {
        // The usual case (the grab has the cast's size): straight into the frame, no scaling pass.
        NV12Planes area{out.plane(0) + size_t(f.y) * out.stride(0) + f.x, out.stride(0),
                        out.plane(1) + size_t(f.y / 2) * out.stride(1) + f.x, out.stride(1)};
        // Only a picture that fills the frame at its size is compared, as it is converted: the
        // cast's usual case, where the comparison costs no pass of its own.
        compared = previous && f == ScalerFit{0, 0, out.width(), out.height()};
        uint8_t* changed = compared ? out.startChangeMap() : nullptr;
        convertInBands(impl_->bands, pixels, srcW, srcH, srcStride, order, area, compared ? previous : nullptr, changed);
    } else if (srcW > 0 && srcH > 0 && srcW % 2 == 0 && srcH % 2 == 0) {
        // Converting at the source's size and then scaling the NV12 costs a third to a half of
        // libswscale's scaling straight from RGB.
        PixelBuffer& stage = impl_->stage(srcW, srcH);
        convertInBands(impl_->bands, pixels, srcW, srcH, srcStride, order,
                       {stage.plane(0), stage.stride(0), stage.plane(1), stage.stride(1)});
        const uint8_t* planes[2] = {stage.plane(0), stage.plane(1)};
        const int strides[2] = {stage.stride(0), stage.stride(1)};
        if (!impl_->scale(planes, strides, AV_PIX_FMT_NV12, srcW, srcH, f, out)) return false;
    } else {
        // An odd size (a window) has no whole 2x2 blocks at its edge: libswscale does it all.
        const uint8_t* planes[2] = {pixels, nullptr};
        const int strides[2] = {srcStride, 0};
        AVPixelFormat format = order == PixelOrder::rgbx ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0;
        if (!impl_->scale(planes, strides, format, srcW, srcH, f, out)) return false;
    }
    fillBorders(out, f);
    if (compared) out.noteChangesSince(base);
    return true;
}

}  // namespace mira
