// Which x264 speed preset to use at each picture size. Encodes desktop-like pictures at 60 fps
// with each candidate preset (everything else as the caster sets it: zero-latency tuning, slice
// threads by size, the bit rate as a cap) and prints, per size, content and preset:
//  - the CPU per frame of this process while the encoder works, in three runs, with the load
//    average at each run;
//  - the time per frame on the encoder's threads, and the margin that leaves at 60 fps;
//  - the picture quality of the decoded stream against its input (PSNR and SSIM of the luma).
// The presets take turns frame by frame, so that a drifting load weighs on all alike. Quality
// does not depend on the load; it is measured once, in a pass of its own before the timed runs.
// The contents: a page of small text with a blinking caret and someone typing; the same page
// scrolling; a video playing in a window on a still desktop. All are drawn here, the same in every
// run. The encoder's own choice, h264Preset(), is the reference the others are held against: the
// choice is the cheapest preset within a small margin of its quality that keeps 60 fps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "Platform/Codec/H264Codec.h"
#include "Platform/Codec/PixelBuffer.h"

using namespace mira;

namespace {

constexpr int kFps = 60;
constexpr int kRuns = 3;
const std::array<const char*, 4> kPresets = {"ultrafast", "superfast", "veryfast", "faster"};
// The margins a cheaper preset may lose against the reference.
constexpr double kPsnrMargin = 0.5, kSsimMargin = 0.005;

// Frames per content: the quality pass runs long enough for the rate control to settle (its
// buffer holds half a second); CPU per frame settles sooner.
int frameCount(const char* variable, int fallback) {
    const char* v = std::getenv(variable);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

double processCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A small deterministic generator, so every run draws the same pictures.
struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    int below(int n) { return int((next() >> 8) % uint32_t(n)); }
};

uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

uint8_t clampByte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// An NV12 picture of our own (a PixelBuffer comes only from a pool).
struct Planes {
    int w = 0, h = 0;
    std::vector<uint8_t> y, uv;  // uv: h/2 rows of w bytes, Cb Cr interleaved
    Planes(int width, int height) : w(width), h(height), y(size_t(w) * h), uv(size_t(w) * (h / 2)) {}
    uint8_t* luma(int row) { return y.data() + size_t(row) * w; }
    uint8_t* chroma(int row) { return uv.data() + size_t(row) * w; }
    void rect(int x0, int y0, int rw, int rh, uint8_t ly, uint8_t cb, uint8_t cr) {
        x0 = std::max(0, x0) & ~1;
        y0 = std::max(0, y0) & ~1;
        int x1 = std::min(w, x0 + rw), y1 = std::min(h, y0 + rh);
        for (int r = y0; r < y1; ++r) std::memset(luma(r) + x0, ly, size_t(std::max(0, x1 - x0)));
        for (int r = y0 / 2; r < y1 / 2; ++r)
            for (int x = x0; x + 1 < x1; x += 2) chroma(r)[x] = cb, chroma(r)[x + 1] = cr;
    }
};

// Glyphs of a made-up script drawn like small anti-aliased text: 7 x 14 cells of ink coverage
// (0..255) with strokes at x-height, ascenders and descenders.
struct Font {
    static constexpr int kW = 7, kH = 14;
    std::vector<std::array<uint8_t, kW * kH>> glyphs;
    Font() {
        Lcg r{12345};
        for (int g = 0; g < 80; ++g) {
            std::array<uint8_t, kW * kH> cell{};
            auto ink = [&](int x, int y, int v) {
                if (x >= 0 && x < kW && y >= 0 && y < kH) cell[size_t(y * kW + x)] = uint8_t(std::max<int>(cell[size_t(y * kW + x)], v));
            };
            const int top = r.below(3) == 0 ? 1 : 4, bottom = r.below(5) == 0 ? 13 : 10;
            for (int s = 0, strokes = 2 + r.below(3); s < strokes; ++s) {
                switch (r.below(4)) {
                case 0: {  // vertical stem, soft on one side
                    int x = 1 + r.below(4);
                    for (int y = top; y <= bottom; ++y) ink(x, y, 255), ink(x + 1, y, 90);
                    break;
                }
                case 1: {  // horizontal bar
                    int y = 4 + r.below(7);
                    for (int x = 1; x < 6; ++x) ink(x, y, 230);
                    break;
                }
                case 2: {  // bowl
                    for (int y = 5; y <= 10; ++y) ink(1, y, 200), ink(5, y, 200);
                    for (int x = 2; x < 5; ++x) ink(x, 4, 200), ink(x, 10, 200);
                    ink(1, 4, 80), ink(5, 4, 80), ink(1, 10, 80), ink(5, 10, 80);
                    break;
                }
                default: {  // diagonal
                    for (int y = 4; y <= 10; ++y) ink(1 + (y - 4) * 4 / 6, y, 220), ink(2 + (y - 4) * 4 / 6, y, 70);
                    break;
                }
                }
            }
            glyphs.push_back(cell);
        }
    }
};

// Desktop colours (Y', Cb, Cr, video range).
struct Colour {
    uint8_t y, cb, cr;
};
constexpr Colour kPaper{235, 128, 128}, kInk{24, 128, 128}, kLink{70, 170, 110}, kKeyword{80, 100, 190},
    kBar{48, 132, 124}, kSide{200, 134, 124}, kFrame{60, 128, 128};

// The layout of a desktop scaled like the screen (1 at 1080p, 2 at 2160p): a top bar, a side
// bar with icons and a page of text beside it.
struct Layout {
    int w, h, s;
    int barH() const { return 28 * s; }
    int sideW() const { return 240 * s; }
    int pageX() const { return sideW() + 32 * s; }
    int pageRight() const { return w - 40 * s; }
    int lineH() const { return 18 * s; }
    int cellW() const { return 8 * s; }
};

void drawGlyph(Planes& p, const Font& f, int g, int x0, int y0, int s, Colour c) {
    const auto& cell = f.glyphs[size_t(g) % f.glyphs.size()];
    for (int gy = 0; gy < Font::kH * s; ++gy) {
        int y = y0 + gy;
        if (y < 0 || y >= p.h) continue;
        uint8_t* row = p.luma(y);
        for (int gx = 0; gx < Font::kW * s; ++gx) {
            int x = x0 + gx;
            if (x < 0 || x >= p.w) continue;
            int a = cell[size_t((gy / s) * Font::kW + gx / s)];
            if (a) row[x] = uint8_t((row[x] * (255 - a) + c.y * a) / 255);
        }
    }
    if (c.cb == 128 && c.cr == 128) return;
    for (int gy = 0; gy < Font::kH * s; gy += 2)
        for (int gx = 0; gx < Font::kW * s; gx += 2) {
            int x = (x0 + gx) & ~1, y = y0 + gy;
            if (x < 0 || x + 1 >= p.w || y < 0 || y >= p.h) continue;
            if (cell[size_t((gy / s) * Font::kW + gx / s)] > 128) p.chroma(y / 2)[x] = c.cb, p.chroma(y / 2)[x + 1] = c.cr;
        }
}

// A page of text `rows` lines long, as many pixels wide as the screen (only the page's columns
// are drawn on): paragraphs of words, some of them coloured, with ragged line ends.
Planes makePage(const Layout& l, const Font& f, int rows, uint32_t seed) {
    Planes p(l.w, rows * l.lineH() + l.lineH());
    p.rect(0, 0, l.w, p.h, kPaper.y, kPaper.cb, kPaper.cr);
    Lcg r{seed};
    const int columns = (l.pageRight() - l.pageX()) / l.cellW();
    for (int line = 0; line < rows; ++line) {
        if (r.below(7) == 0) continue;  // between paragraphs
        int end = r.below(4) == 0 ? columns / 2 + r.below(columns / 2) : columns - r.below(6);
        for (int col = r.below(5) == 0 ? 4 : 0; col < end;) {
            int word = 1 + r.below(9);
            Colour c = r.below(12) == 0 ? kLink : r.below(15) == 0 ? kKeyword : kInk;
            for (int i = 0; i < word && col < end; ++i, ++col)
                drawGlyph(p, f, r.below(80), l.pageX() + col * l.cellW(), line * l.lineH() + 2 * l.s, l.s, c);
            ++col;
        }
    }
    return p;
}

// The still parts of the desktop around the page: top bar, side bar with a list of icons.
void drawChrome(Planes& p, const Layout& l) {
    p.rect(0, 0, l.w, l.barH(), kBar.y, kBar.cb, kBar.cr);
    for (int i = 0; i < 6; ++i) p.rect(12 * l.s + i * 90 * l.s, 8 * l.s, 70 * l.s, 12 * l.s, 170, 128, 128);
    p.rect(0, l.barH(), l.sideW(), l.h - l.barH(), kSide.y, kSide.cb, kSide.cr);
    for (int i = 0; l.barH() + (i + 1) * 40 * l.s < l.h; ++i) {
        int y = l.barH() + 12 * l.s + i * 40 * l.s;
        p.rect(16 * l.s, y, 24 * l.s, 24 * l.s, uint8_t(90 + (i * 37) % 100), uint8_t(100 + (i * 53) % 60),
               uint8_t(100 + (i * 29) % 60));
        p.rect(52 * l.s, y + 8 * l.s, (90 + (i * 41) % 80) * l.s, 8 * l.s, 90, 128, 128);
    }
}

enum class Content { typing, scrolling, video };
const char* nameOf(Content c) { return c == Content::typing ? "text" : c == Content::scrolling ? "scroll" : "video"; }

// Draws frame n of one content.
class Scene {
public:
    Scene(int w, int h, Content content) : l_{w, h, std::max(1, h / 1080)}, content_(content), base_(w, h), page_(1, 1) {
        const int visible = (h - l_.barH()) / l_.lineH();
        page_ = makePage(l_, font_, content == Content::scrolling ? visible * 4 : visible, 777);
        base_.rect(0, 0, w, h, kPaper.y, kPaper.cb, kPaper.cr);
        for (int y = l_.barH(); y < h; ++y) {
            std::memcpy(base_.luma(y), page_.luma(y - l_.barH()), size_t(w));
            if (y % 2 == 0) std::memcpy(base_.chroma(y / 2), page_.chroma((y - l_.barH()) / 2), size_t(w));
        }
        // Room for typing: a few empty lines two thirds down the page.
        typeTop_ = l_.barH() + (visible * 2 / 3) * l_.lineH();
        base_.rect(l_.pageX(), typeTop_, l_.pageRight() - l_.pageX(), 4 * l_.lineH(), kPaper.y, kPaper.cb, kPaper.cr);
        drawChrome(base_, l_);
        if (content == Content::video) {
            win_ = {w / 4, h / 5, (w / 2) & ~1, (h / 2) & ~1};
            // The window's frame and title bar, and a texture twice its size that the camera pans over.
            base_.rect(win_[0] - 4 * l_.s, win_[1] - 30 * l_.s, win_[2] + 8 * l_.s, win_[3] + 34 * l_.s, kFrame.y, kFrame.cb, kFrame.cr);
            texW_ = win_[2] * 2;
            texH_ = win_[3] * 2;
            texture_.resize(size_t(texW_) * texH_);
            // Value noise at two scales: detail like foliage or fabric, not white noise.
            auto lattice = [](int x, int y, int cell, uint32_t salt) {
                int gx = x / cell, gy = y / cell;
                double fx = double(x % cell) / cell, fy = double(y % cell) / cell;
                auto v = [&](int a, int b) { return double(hash(uint32_t(a) * 73856093u ^ uint32_t(b) * 19349663u ^ salt) & 255); };
                double top = v(gx, gy) * (1 - fx) + v(gx + 1, gy) * fx, low = v(gx, gy + 1) * (1 - fx) + v(gx + 1, gy + 1) * fx;
                return top * (1 - fy) + low * fy;
            };
            for (int y = 0; y < texH_; ++y)
                for (int x = 0; x < texW_; ++x)
                    texture_[size_t(y) * texW_ + x] = uint8_t(
                        std::clamp(lattice(x, y, 24 * l_.s, 1) * 0.6 + lattice(x, y, 3 * l_.s, 2) * 0.4, 0.0, 255.0));
        }
    }

    void draw(long n, PixelBuffer& out) {
        switch (content_) {
        case Content::typing: drawTyping(n, out); break;
        case Content::scrolling: drawScrolling(n, out); break;
        case Content::video: drawVideo(n, out); break;
        }
    }

private:
    void copyBase(PixelBuffer& out) {
        for (int y = 0; y < l_.h; ++y) std::memcpy(out.plane(0) + size_t(y) * out.stride(0), base_.luma(y), size_t(l_.w));
        for (int y = 0; y < l_.h / 2; ++y) std::memcpy(out.plane(1) + size_t(y) * out.stride(1), base_.chroma(y), size_t(l_.w));
    }

    // Someone types ten characters a second; the caret blinks every half second.
    void drawTyping(long n, PixelBuffer& out) {
        Planes frame(l_.w, l_.h);
        frame.y = base_.y;
        frame.uv = base_.uv;
        const int columns = (l_.pageRight() - l_.pageX()) / l_.cellW();
        const long typed = n / 6;
        Lcg r{99};
        int col = 0, line = 0;
        for (long i = 0; i < typed; ++i) {
            int g = r.below(96);
            if (g < 80) drawGlyph(frame, font_, g, l_.pageX() + col * l_.cellW(), typeTop_ + line * l_.lineH() + 2 * l_.s, l_.s, kInk);
            if (++col >= columns) col = 0, line = (line + 1) % 4;
        }
        if ((n / 30) % 2 == 0)
            frame.rect(l_.pageX() + col * l_.cellW(), typeTop_ + line * l_.lineH() + l_.s, 2 * l_.s, 16 * l_.s, kInk.y, 128, 128);
        for (int y = 0; y < l_.h; ++y) std::memcpy(out.plane(0) + size_t(y) * out.stride(0), frame.luma(y), size_t(l_.w));
        for (int y = 0; y < l_.h / 2; ++y) std::memcpy(out.plane(1) + size_t(y) * out.stride(1), frame.chroma(y), size_t(l_.w));
    }

    // The page scrolls at a steady reading pace, six pixels a frame (at 1080p).
    void drawScrolling(long n, PixelBuffer& out) {
        copyBase(out);
        const int view = l_.h - l_.barH();
        const int offset = int((n * 6 * l_.s) % (page_.h - view)) & ~1;
        for (int y = l_.barH(); y < l_.h; ++y) {
            const int src = y - l_.barH() + offset;
            std::memcpy(out.plane(0) + size_t(y) * out.stride(0) + l_.sideW(), page_.luma(src) + l_.sideW(), size_t(l_.w - l_.sideW()));
            if (y % 2 == 0)
                std::memcpy(out.plane(1) + size_t(y / 2) * out.stride(1) + l_.sideW(), page_.chroma(src / 2) + l_.sideW(),
                            size_t(l_.w - l_.sideW()));
        }
    }

    // A camera pan over detailed texture, lighting that drifts, colour that shifts, and grain.
    void drawVideo(long n, PixelBuffer& out) {
        copyBase(out);
        const int x0 = win_[0], y0 = win_[1], ww = win_[2], wh = win_[3];
        const int dx = int(n * 3) % (texW_ - ww), dy = int(n * 2) % (texH_ - wh);
        std::vector<double> colLight(static_cast<size_t>(ww)), rowLight(static_cast<size_t>(wh));
        for (int x = 0; x < ww; ++x) colLight[size_t(x)] = std::sin(6.283 * (double(x) / ww * 0.8 + double(n) / 240));
        for (int y = 0; y < wh; ++y) rowLight[size_t(y)] = std::cos(6.283 * (double(y) / wh * 0.6 - double(n) / 300));
        for (int y = 0; y < wh; ++y) {
            uint8_t* row = out.plane(0) + size_t(y0 + y) * out.stride(0) + x0;
            const uint8_t* tex = texture_.data() + size_t(y + dy) * texW_ + dx;
            for (int x = 0; x < ww; ++x) {
                int grain = int(hash(uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(n) * 97u) & 7) - 4;
                row[x] = clampByte(40 + tex[x] * 5 / 8 + int(45 * colLight[size_t(x)] * rowLight[size_t(y)]) + grain);
            }
        }
        for (int y = 0; y < wh / 2; ++y) {
            uint8_t* row = out.plane(1) + size_t(y0 / 2 + y) * out.stride(1) + x0;
            const uint8_t* tex = texture_.data() + size_t(2 * y + dy) * texW_ + dx;
            for (int x = 0; x < ww; x += 2) {
                row[x] = clampByte(128 + int(30 * colLight[size_t(x)]) + (tex[x] - 128) / 8);
                row[x + 1] = clampByte(128 + int(30 * rowLight[size_t(2 * y)]) - (tex[x] - 128) / 8);
            }
        }
    }

    Layout l_;
    Content content_;
    Font font_;
    Planes base_, page_;
    int typeTop_ = 0;
    std::array<int, 4> win_{};
    int texW_ = 0, texH_ = 0;
    std::vector<uint8_t> texture_;
};

// Luma quality of decoded pictures against their inputs: PSNR from the mean squared error of
// all frames; SSIM as the mean over 8 x 8 windows every 4 pixels, then over frames.
struct Quality {
    double squaredError = 0, pixels = 0, ssimSum = 0;
    long frames = 0;

    void add(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int w, int h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int d = int(a[size_t(y) * strideA + x]) - int(b[size_t(y) * strideB + x]);
                squaredError += double(d * d);
            }
        pixels += double(w) * h;
        // Sums over 4 x 4 blocks; each window is 2 x 2 neighbouring blocks.
        const int bw = w / 4, bh = h / 4;
        struct Sums {
            int64_t a, b, aa, bb, ab;
        };
        std::vector<Sums> blocks(size_t(bw) * bh);
        for (int by = 0; by < bh; ++by)
            for (int bx = 0; bx < bw; ++bx) {
                Sums s{};
                for (int y = by * 4; y < by * 4 + 4; ++y)
                    for (int x = bx * 4; x < bx * 4 + 4; ++x) {
                        int p = a[size_t(y) * strideA + x], q = b[size_t(y) * strideB + x];
                        s.a += p, s.b += q, s.aa += p * p, s.bb += q * q, s.ab += p * q;
                    }
                blocks[size_t(by) * bw + bx] = s;
            }
        const double c1 = 0.01 * 0.01 * 255 * 255, c2 = 0.03 * 0.03 * 255 * 255;
        double sum = 0;
        long windows = 0;
        for (int by = 0; by + 1 < bh; ++by)
            for (int bx = 0; bx + 1 < bw; ++bx) {
                Sums s{};
                for (int j = 0; j < 2; ++j)
                    for (int i = 0; i < 2; ++i) {
                        const Sums& k = blocks[size_t(by + j) * bw + bx + i];
                        s.a += k.a, s.b += k.b, s.aa += k.aa, s.bb += k.bb, s.ab += k.ab;
                    }
                double ma = s.a / 64.0, mb = s.b / 64.0;
                double va = s.aa / 64.0 - ma * ma, vb = s.bb / 64.0 - mb * mb, cov = s.ab / 64.0 - ma * mb;
                sum += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
                ++windows;
            }
        ssimSum += windows ? sum / double(windows) : 0;
        ++frames;
    }
    double psnr() const { return squaredError > 0 ? 10 * std::log10(255.0 * 255.0 * pixels / squaredError) : 99; }
    double ssim() const { return frames ? ssimSum / double(frames) : 0; }
};

class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx_) return;
        ctx_->thread_count = 4;
        ctx_->thread_type = FF_THREAD_SLICE;  // frame threads would hold pictures back
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    // Decodes one access unit and compares the picture that comes out with `input`; false when
    // no picture of the right size came out.
    bool compare(const std::vector<uint8_t>& unit, const PixelBuffer& input, Quality& q) {
        if (!ctx_ || unit.empty()) return false;
        packet_->data = const_cast<uint8_t*>(unit.data());
        packet_->size = int(unit.size());
        if (avcodec_send_packet(ctx_, packet_) < 0) return false;
        bool got = false;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            if (frame_->width == input.width() && frame_->height == input.height()) {
                q.add(input.plane(0), input.stride(0), frame_->data[0], frame_->linesize[0], input.width(), input.height());
                got = true;
            }
            av_frame_unref(frame_);
        }
        return got;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = av_packet_alloc();
    AVFrame* frame_ = av_frame_alloc();
};

// What one preset did on one content.
struct Cell {
    std::array<double, kRuns> cpuMs{};   // CPU per frame, one figure per run
    std::array<double, kRuns> wallMs{};  // mean time per encode call
    std::array<double, kRuns> p95Ms{};   // 95th percentile of it
    double psnr = 0, ssim = 0, kbps = 0;
    bool decoded = true;
};

double median(std::array<double, kRuns> v) {
    std::sort(v.begin(), v.end());
    return v[kRuns / 2];
}

std::vector<std::unique_ptr<H264Codec>> openAll(int w, int h, int bitrate, std::string& error) {
    std::vector<std::unique_ptr<H264Codec>> codecs;
    for (const char* preset : kPresets) {
        H264Settings s;
        s.width = w;
        s.height = h;
        s.fps = kFps;
        s.bitrate = bitrate;
        s.preset = preset;
        auto opened = H264Codec::open(s);
        if (!opened) {
            error = std::string("cannot open the encoder with ") + preset + ": " + opened.error().message();
            return {};
        }
        codecs.push_back(std::move(opened).value());
    }
    return codecs;
}

}  // namespace

// Arguments: picture height (16:9), bit rate in Mbps.
static void BM_PresetChoice(benchmark::State& state) {
    const int h = int(state.range(0)), w = h * 16 / 9, bitrate = int(state.range(1)) * 1'000'000;
    const int qualityFrames = frameCount("MIRA_PRESET_QUALITY_FRAMES", 240), timedFrames = frameCount("MIRA_PRESET_FRAMES", 120);
    const std::array<Content, 3> contents = {Content::typing, Content::scrolling, Content::video};
    const std::string reference = h264Preset(w, h);
    std::array<std::array<Cell, kPresets.size()>, contents.size()> cells{};
    auto pool = PixelBufferPool::make(w, h);
    std::array<std::string, kRuns> loads;

    for (auto _ : state) {
        // Pass 0 measures quality, passes 1..kRuns the time.
        for (int pass = 0; pass <= kRuns; ++pass) {
            if (pass > 0) loads[size_t(pass - 1)] = loadAverage();
            const int frames = pass == 0 ? qualityFrames : timedFrames;
            for (size_t c = 0; c < contents.size(); ++c) {
                Scene scene(w, h, contents[c]);
                std::string error;
                auto codecs = openAll(w, h, bitrate, error);
                if (codecs.empty()) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                std::array<Decoder, kPresets.size()> decoders;
                std::array<Quality, kPresets.size()> quality{};
                std::array<double, kPresets.size()> cpu{}, bytes{};
                std::array<std::vector<double>, kPresets.size()> wall;
                std::vector<uint8_t> unit;
                for (long n = 0; n < frames; ++n) {
                    auto buf = pool->get();
                    scene.draw(n, *buf);
                    // Each frame goes to every preset, starting with a different one each time.
                    for (size_t k = 0; k < kPresets.size(); ++k) {
                        const size_t p = (size_t(n) + k) % kPresets.size();
                        unit.clear();
                        const double cpu0 = processCpu();
                        const auto t0 = std::chrono::steady_clock::now();
                        codecs[p]->encode(*buf, n * 1'000'000 / kFps, n == 0, false, [&](const H264Codec::Packet& packet) {
                            unit.insert(unit.end(), packet.data.begin(), packet.data.end());
                        });
                        wall[p].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                        cpu[p] += processCpu() - cpu0;
                        bytes[p] += double(unit.size());
                        if (pass == 0 && !decoders[p].compare(unit, *buf, quality[p])) cells[c][p].decoded = false;
                    }
                }
                for (size_t p = 0; p < kPresets.size(); ++p) {
                    Cell& cell = cells[c][p];
                    if (pass == 0) {
                        cell.psnr = quality[p].psnr();
                        cell.ssim = quality[p].ssim();
                        cell.kbps = bytes[p] * 8 / (double(frames) / kFps) / 1000;
                        if (quality[p].frames != frames) cell.decoded = false;
                        continue;
                    }
                    auto& v = wall[p];
                    std::sort(v.begin(), v.end());
                    double sum = 0;
                    for (double x : v) sum += x;
                    cell.cpuMs[size_t(pass - 1)] = cpu[p] * 1000 / frames;
                    cell.wallMs[size_t(pass - 1)] = sum / double(v.size());
                    cell.p95Ms[size_t(pass - 1)] = v[std::min(v.size() - 1, v.size() * 95 / 100)];
                }
            }
        }
    }

    const double frameMs = 1000.0 / kFps;
    std::printf("\n%dx%d at %d fps, %d Mbps, %d encoder threads, %d frames per content for quality and %d per timed run; "
                "reference preset %s\n",
                w, h, kFps, bitrate / 1'000'000, h264Threads(w, h), qualityFrames, timedFrames, reference.c_str());
    for (int r = 0; r < kRuns; ++r) std::printf("  run %d: load average %s\n", r + 1, loads[size_t(r)].c_str());
    std::printf("  wall: mean ms per frame on the encoder's threads (median of the runs), p95: its 95th percentile,\n"
                "  margin: 1/%d s over p95, dPSNR: against the reference\n", kFps);
    std::printf("  %-7s %-10s %27s %7s %7s %7s %8s %7s %8s %7s\n", "content", "preset", "CPU ms/frame (run 1/2/3)",
                "wall", "p95", "margin", "kbit/s", "PSNR-Y", "SSIM-Y", "dPSNR");
    size_t ref = 0;
    for (size_t p = 0; p < kPresets.size(); ++p)
        if (reference == kPresets[p]) ref = p;
    for (size_t c = 0; c < contents.size(); ++c)
        for (size_t p = 0; p < kPresets.size(); ++p) {
            const Cell& cell = cells[c][p];
            std::printf("  %-7s %-10s %8.2f %8.2f %8.2f %7.2f %7.2f %6.2fx %8.0f %7.2f %8.4f %+7.2f%s\n", nameOf(contents[c]),
                        kPresets[p], cell.cpuMs[0], cell.cpuMs[1], cell.cpuMs[2], median(cell.wallMs), median(cell.p95Ms),
                        frameMs / median(cell.p95Ms), cell.kbps, cell.psnr, cell.ssim, cell.psnr - cells[c][ref].psnr,
                        cell.decoded ? "" : "  (not every frame decoded)");
        }

    // The cheapest preset that keeps the reference's quality on every content and 60 fps. On a
    // loaded machine the reference may miss the frame time too: a preset holds 60 fps when it
    // meets the frame time or keeps up at least as well as the reference.
    size_t best = ref;
    double bestCpu = 0;
    for (size_t c = 0; c < contents.size(); ++c) bestCpu += median(cells[c][ref].cpuMs);
    for (size_t p = 0; p < kPresets.size(); ++p) {
        bool fit = true;
        double cpuSum = 0;
        for (size_t c = 0; c < contents.size(); ++c) {
            const Cell& cell = cells[c][p];
            fit = fit && cell.decoded && cell.psnr >= cells[c][ref].psnr - kPsnrMargin &&
                  cell.ssim >= cells[c][ref].ssim - kSsimMargin &&
                  (median(cell.p95Ms) < frameMs || median(cell.p95Ms) <= median(cells[c][ref].p95Ms));
            cpuSum += median(cell.cpuMs);
        }
        if (fit && cpuSum < bestCpu) best = p, bestCpu = cpuSum;
    }
    std::printf("  choice: %s (%s)\n", kPresets[best], best == ref ? "the reference" : "cheaper at the same quality");
    // A dearer preset is worth its CPU only when it is clearly better on every content.
    for (size_t p = 0; p < kPresets.size(); ++p) {
        bool better = p != ref;
        for (size_t c = 0; c < contents.size(); ++c) {
            const Cell& cell = cells[c][p];
            better = better && cell.decoded && median(cell.p95Ms) < frameMs &&
                     (cell.psnr > cells[c][ref].psnr + kPsnrMargin || cell.ssim > cells[c][ref].ssim + kSsimMargin);
        }
        if (better) std::printf("  clearly better than the reference, and in time: %s\n", kPresets[p]);
    }
    for (size_t p = 0; p < kPresets.size(); ++p) {
        double cpuSum = 0;
        for (size_t c = 0; c < contents.size(); ++c) cpuSum += median(cells[c][p].cpuMs);
        state.counters[std::string(kPresets[p]) + "_cpu_ms"] = cpuSum / double(contents.size());
    }
}
BENCHMARK(BM_PresetChoice)
    ->Args({720, 10})
    ->Args({1080, 10})
    ->Args({1440, 10})
    ->Args({2160, 10})
    ->Args({2160, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
