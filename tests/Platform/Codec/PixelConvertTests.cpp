// The one-pass RGB -> NV12 conversion against libswscale's output and the floating-point maths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Codec/PixelConvert.h"

extern "C" {
#include <libswscale/swscale.h>
}

using namespace mira;

namespace {
struct RGB {
    uint8_t r, g, b;
};
using Painter = std::function<RGB(int x, int y)>;

// A source picture with `padding` bytes after each row but the last, so that a read past the
// end of the last row leaves the allocation (the sanitizer build catches it).
struct Picture {
    int width, height, stride;
    std::vector<uint8_t> bytes;
};

Picture paint(int w, int h, int padding, PixelOrder order, const Painter& colour, uint32_t seed) {
    Picture p{w, h, w * 4 + padding, {}};
    p.bytes.resize(size_t(p.stride) * (h - 1) + size_t(w) * 4);
    std::mt19937 fourth(seed);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p.bytes.data() + size_t(y) * p.stride + 4 * x;
            RGB c = colour(x, y);
            px[0] = order == PixelOrder::bgrx ? c.b : c.r;
            px[1] = c.g;
            px[2] = order == PixelOrder::bgrx ? c.r : c.b;
            px[3] = uint8_t(fourth());  // ignored, whatever it holds
        }
        if (y + 1 < h)
            for (int i = w * 4; i < p.stride; ++i) p.bytes[size_t(y) * p.stride + i] = 0xa5;
    }
    return p;
}

// NV12 planes with room on the right of each row, filled with a guard value that must survive.
constexpr uint8_t kGuard = 0x5a;
struct Frame {
    int width, height, lumaStride, chromaStride;
    std::vector<uint8_t> luma, chroma;
    Frame(int w, int h, int spare)
        : width(w), height(h), lumaStride(w + spare), chromaStride(w + spare),
          luma(size_t(lumaStride) * h, kGuard), chroma(size_t(chromaStride) * (h / 2), kGuard) {}
    NV12Planes planes() { return {luma.data(), lumaStride, chroma.data(), chromaStride}; }
};

// libswscale's conversion of the same picture at the same size, BT.709 video range. Its area
// filter averages each 2x2 block for the chroma as ours does (its fast bilinear filter drifts
// sideways by up to a pixel across a wide row, its bilinear one takes in neighbouring blocks).
Frame reference(const Picture& p, PixelOrder order) {
    Frame f(p.width, p.height, -p.width & 15);  // aligned rows keep it from warning
    AVPixelFormat format = order == PixelOrder::bgrx ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB0;
    SwsContext* ctx =
        sws_getContext(p.width, p.height, format, p.width, p.height, AV_PIX_FMT_NV12, SWS_AREA, nullptr, nullptr, nullptr);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return f;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* src[4] = {p.bytes.data()};
    int srcStride[4] = {p.stride};
    uint8_t* dst[4] = {f.luma.data(), f.chroma.data()};
    int dstStride[4] = {f.lumaStride, f.chromaStride};
    sws_scale(ctx, src, srcStride, 0, p.height, dst, dstStride);
    sws_freeContext(ctx);
    return f;
}

// The same maths in floating point, as the standard writes it.
Frame model(const Picture& p, PixelOrder order) {
    Frame f(p.width, p.height, 0);
    auto rgb = [&](int x, int y, double* c) {
        const uint8_t* px = p.bytes.data() + size_t(y) * p.stride + 4 * x;
        c[0] = order == PixelOrder::bgrx ? px[2] : px[0];
        c[1] = px[1];
        c[2] = order == PixelOrder::bgrx ? px[0] : px[2];
    };
    auto yOf = [](const double* c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
    auto code = [](double v) { return uint8_t(std::lround(v)); };
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            double c[3];
            rgb(x, y, c);
            f.luma[size_t(y) * f.lumaStride + x] = code(16 + 219.0 / 255 * yOf(c));
        }
    for (int y = 0; y < p.height; y += 2)
        for (int x = 0; x < p.width; x += 2) {
            double sum[3] = {0, 0, 0}, c[3];
            for (int i = 0; i < 4; ++i) {
                rgb(x + i % 2, y + i / 2, c);
                for (int k = 0; k < 3; ++k) sum[k] += c[k] / 4;
            }
            uint8_t* uv = f.chroma.data() + size_t(y / 2) * f.chromaStride + x;
            uv[0] = code(128 + 224.0 / 255 * (sum[2] - yOf(sum)) / 1.8556);
            uv[1] = code(128 + 224.0 / 255 * (sum[0] - yOf(sum)) / 1.5748);
        }
    return f;
}

int worst(const std::vector<uint8_t>& a, int strideA, const std::vector<uint8_t>& b, int strideB, int rows, int cols) {
    int most = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            most = std::max(most, std::abs(int(a[size_t(r) * strideA + c]) - int(b[size_t(r) * strideB + c])));
    return most;
}

struct Size {
    int w, h, padding;
};
}  // namespace

TEST(PixelConvert, MatchesLibswscaleWithinOneCodeValue) {
    std::mt19937 rng(7);
    std::vector<RGB> noise(4096);
    for (auto& c : noise) c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    auto solid = [](uint8_t r, uint8_t g, uint8_t b) { return Painter([=](int, int) { return RGB{r, g, b}; }); };
    const std::pair<const char*, Painter> pictures[] = {
        {"black", solid(0, 0, 0)},
        {"white", solid(255, 255, 255)},
        {"grey", solid(128, 128, 128)},
        {"near black", solid(1, 1, 1)},
        {"near white", solid(254, 254, 254)},
        {"red", solid(255, 0, 0)},
        {"green", solid(0, 255, 0)},
        {"blue", solid(0, 0, 255)},
        {"cyan", solid(0, 255, 255)},
        {"magenta", solid(255, 0, 255)},
        {"yellow", solid(255, 255, 0)},
        {"gradient", [](int x, int y) { return RGB{uint8_t(x * 7), uint8_t(y * 13), uint8_t(255 - x * 3 - y)}; }},
        // Extremes side by side, so each 2x2 block averages very different pixels.
        {"checker", [](int x, int y) { return (x + y) % 2 ? RGB{255, 0, 255} : RGB{0, 255, 0}; }},
        {"noise", [&](int x, int y) { return noise[size_t(y * 61 + x) % noise.size()]; }},
    };
    // The smallest picture, widths all done by the scalar tail, one narrow vector, a wide and a
    // narrow vector and a tail (58 = 32 + 16 + 10), and rows padded by a few bytes (an odd count
    // too) or a whole cache line.
    const Size sizes[] = {{2, 2, 0}, {6, 4, 0}, {16, 2, 0}, {18, 6, 3}, {58, 10, 4}, {130, 66, 64}};
    for (PixelOrder order : {PixelOrder::bgrx, PixelOrder::rgbx}) {
        for (auto& [name, colour] : pictures) {
            for (auto s : sizes) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " +" +
                             std::to_string(s.padding) + (order == PixelOrder::bgrx ? " bgrx" : " rgbx"));
                Picture p = paint(s.w, s.h, s.padding, order, colour, uint32_t(s.w));
                Frame got(s.w, s.h, 32);
                convertToNV12(p.bytes.data(), p.width, p.height, p.stride, order, got.planes());
                Frame ideal = model(p, order);
                EXPECT_LE(worst(got.luma, got.lumaStride, ideal.luma, ideal.lumaStride, s.h, s.w), 1);
                EXPECT_LE(worst(got.chroma, got.chromaStride, ideal.chroma, ideal.chromaStride, s.h / 2, s.w), 1);
                Frame sws = reference(p, order);
                EXPECT_LE(worst(got.luma, got.lumaStride, sws.luma, sws.lumaStride, s.h, s.w), 1);
                // From a picture two rows high libswscale takes the chroma of the lower row only.
                if (s.h > 2) {
                    EXPECT_LE(worst(got.chroma, got.chromaStride, sws.chroma, sws.chromaStride, s.h / 2, s.w), 1);
                }
                // Nothing written beyond the picture's columns.
                for (int r = 0; r < s.h; ++r)
                    for (int c = s.w; c < got.lumaStride; ++c) ASSERT_EQ(got.luma[size_t(r) * got.lumaStride + c], kGuard);
                for (int r = 0; r < s.h / 2; ++r)
                    for (int c = s.w; c < got.chromaStride; ++c)
                        ASSERT_EQ(got.chroma[size_t(r) * got.chromaStride + c], kGuard);
            }
        }
    }
}

TEST(PixelConvert, GreysKeepNeutralChromaAndTheRangeEnds) {
    // Any rounding slip here tints a grey desktop or lifts its black.
    for (int v = 0; v < 256; ++v) {
        Picture p = paint(34, 2, 0, PixelOrder::bgrx, [v](int, int) { return RGB{uint8_t(v), uint8_t(v), uint8_t(v)}; }, 1);
        Frame f(34, 2, 0);
        convertToNV12(p.bytes.data(), 34, 2, p.stride, PixelOrder::bgrx, f.planes());
        int y = int(16 + 219.0 * v / 255 + 0.5);
        for (int c : {0, 17, 33}) {
            EXPECT_EQ(f.luma[size_t(c)], y) << v;
            EXPECT_EQ(f.chroma[size_t(c)], 128) << v;
        }
    }
}
