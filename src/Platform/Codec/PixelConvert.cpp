#include "Platform/Codec/PixelConvert.h"

#include <cstddef>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace mira {

namespace {

// BT.709 luma weights; full-range RGB in, video range (Y' 16..235, Cb/Cr 16..240) out.
constexpr double kKr = 0.2126, kKb = 0.0722;
constexpr double kYScale = 219.0 / 255.0, kCScale = 224.0 / 255.0;

constexpr int kShift = 15;  // fixed-point fraction bits of the weights
constexpr int q15(double v) { return int(v * (1 << kShift) + (v >= 0 ? 0.5 : -0.5)); }

// Weights in 1/32768. The green ones take up the rounding so that greys stay exactly grey:
// the luma weights sum to white's 219, the chroma ones to zero.
struct Weights {
    int r, g, b;
};
constexpr int yR = q15(kKr * kYScale), yB = q15(kKb * kYScale);
constexpr Weights kY{yR, q15(kYScale) - yR - yB, yB};
constexpr int uR = q15(-kKr / (2 * (1 - kKb)) * kCScale), uB = q15(0.5 * kCScale);
constexpr Weights kU{uR, -uR - uB, uB};
constexpr int vR = q15(0.5 * kCScale), vB = q15(-kKb / (2 * (1 - kKr)) * kCScale);
constexpr Weights kV{vR, -vR - vB, vB};

// Offsets with the rounding half folded in. Chroma works on the sum of four pixels, hence two
// more fraction bits.
constexpr int kYBias = (16 << kShift) + (1 << (kShift - 1));
constexpr int kCShift = kShift + 2;
constexpr int kCBias = (128 << kCShift) + (1 << (kCShift - 1));

struct Channels {
    int r, g, b;
};

inline Channels channels(const uint8_t* p, PixelOrder order) {
    return order == PixelOrder::bgrx ? Channels{p[2], p[1], p[0]} : Channels{p[0], p[1], p[2]};
}

inline uint8_t luma(Channels c) { return uint8_t((kY.r * c.r + kY.g * c.g + kY.b * c.b + kYBias) >> kShift); }

inline uint8_t chroma(const Weights& w, Channels sum) {
    return uint8_t((w.r * sum.r + w.g * sum.g + w.b * sum.b + kCBias) >> kCShift);
}

// Columns [from, width) of one pair of rows, a 2x2 block at a time.
void blocksScalar(const uint8_t* top, const uint8_t* bottom, int from, int width, PixelOrder order, uint8_t* yTop,
                  uint8_t* yBottom, uint8_t* uv) {
    for (int x = from; x < width; x += 2) {
        Channels a = channels(top + 4 * x, order), b = channels(top + 4 * x + 4, order);
        Channels c = channels(bottom + 4 * x, order), d = channels(bottom + 4 * x + 4, order);
        yTop[x] = luma(a);
        yTop[x + 1] = luma(b);
        yBottom[x] = luma(c);
        yBottom[x + 1] = luma(d);
        Channels sum{a.r + b.r + c.r + d.r, a.g + b.g + c.g + d.g, a.b + b.b + c.b + d.b};
        uv[x] = chroma(kU, sum);
        uv[x + 1] = chroma(kV, sum);
    }
}

#if defined(__SSE2__)
// Each 32-bit pixel is split into two pairs of 16-bit words: (first byte, third byte) and
// (second byte, fourth byte), so that one multiply-add of each pair against a pair of weights
// gives a pixel's weighted sum in its own 32-bit lane, in pixel order. The fourth byte's
// weight is zero.
struct Lanes {
    __m128i yOuter, yMiddle, uOuter, uMiddle, vOuter, vMiddle;
};

inline __m128i pairOf(int low, int high) { return _mm_set1_epi32(int((uint32_t(uint16_t(high)) << 16) | uint16_t(low))); }

Lanes lanesFor(PixelOrder order) {
    // The outer bytes are blue and red for BGRX, red and blue for RGBX; the middle one is green.
    auto outer = [order](const Weights& w) { return order == PixelOrder::bgrx ? pairOf(w.b, w.r) : pairOf(w.r, w.b); };
    return {outer(kY), pairOf(kY.g, 0), outer(kU), pairOf(kU.g, 0), outer(kV), pairOf(kV.g, 0)};
}

inline __m128i outerOf(__m128i p) { return _mm_and_si128(p, _mm_set1_epi32(0x00ff00ff)); }
inline __m128i middleOf(__m128i p) { return _mm_srli_epi16(p, 8); }

// Four pixels' luma as 32-bit lanes.
inline __m128i luma4(__m128i outer, __m128i middle, const Lanes& k) {
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(outer, k.yOuter), _mm_madd_epi16(middle, k.yMiddle));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kYBias)), kShift);
}

// Sixteen pixels of one row: their luma stored, their word pairs kept for the chroma.
inline void row16(const uint8_t* src, uint8_t* y, const Lanes& k, __m128i outer[4], __m128i middle[4]) {
    __m128i l[4];
    for (int i = 0; i < 4; ++i) {
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        outer[i] = outerOf(p);
        middle[i] = middleOf(p);
        l[i] = luma4(outer[i], middle[i], k);
    }
    __m128i words = _mm_packus_epi16(_mm_packs_epi32(l[0], l[1]), _mm_packs_epi32(l[2], l[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), words);
}

// Adds the horizontally neighbouring pixels of two registers (eight pixels): four 2-pixel sums.
inline __m128i pairSums(__m128i a, __m128i b) {
    __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi16(even, odd);
}

// Four blocks' Cb and Cr from their summed word pairs, as (Cb, Cr) word pairs.
inline __m128i chroma4(__m128i outer, __m128i middle, const Lanes& k) {
    const __m128i bias = _mm_set1_epi32(kCBias);
    __m128i u = _mm_add_epi32(_mm_madd_epi16(outer, k.uOuter), _mm_madd_epi16(middle, k.uMiddle));
    __m128i v = _mm_add_epi32(_mm_madd_epi16(outer, k.vOuter), _mm_madd_epi16(middle, k.vMiddle));
    u = _mm_srai_epi32(_mm_add_epi32(u, bias), kCShift);
    v = _mm_srai_epi32(_mm_add_epi32(v, bias), kCShift);
    return _mm_or_si128(u, _mm_slli_epi32(v, 16));
}

// The first multiple of 16 columns of a pair of rows; returns how many it did.
int blocksSse2(const uint8_t* top, const uint8_t* bottom, int width, const Lanes& k, uint8_t* yTop, uint8_t* yBottom,
               uint8_t* uv) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i to[4], tm[4], bo[4], bm[4];
        row16(top + 4 * x, yTop + x, k, to, tm);
        row16(bottom + 4 * x, yBottom + x, k, bo, bm);
        // Two rows' words summed (at most 2 x 255), then the neighbours (at most 4 x 255).
        __m128i c[2];
        for (int h = 0; h < 2; ++h) {
            int a = 2 * h, b = 2 * h + 1;
            __m128i outer = pairSums(_mm_add_epi16(to[a], bo[a]), _mm_add_epi16(to[b], bo[b]));
            __m128i middle = pairSums(_mm_add_epi16(tm[a], bm[a]), _mm_add_epi16(tm[b], bm[b]));
            c[h] = chroma4(outer, middle, k);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(c[0], c[1]));
    }
    return x;
}

#endif

#if defined(__SSE2__)
// The same with 256-bit registers where the processor has them. Packing works within each
// 128-bit half, so each result is put back in order by one cross-half permute.
#define MIRA_AVX2 __attribute__((target("avx2")))

struct Lanes256 {
    __m256i yOuter, yMiddle, uOuter, uMiddle, vOuter, vMiddle;
};

MIRA_AVX2 Lanes256 widen(const Lanes& k) {
    return {_mm256_broadcastsi128_si256(k.yOuter), _mm256_broadcastsi128_si256(k.yMiddle),
            _mm256_broadcastsi128_si256(k.uOuter), _mm256_broadcastsi128_si256(k.uMiddle),
            _mm256_broadcastsi128_si256(k.vOuter), _mm256_broadcastsi128_si256(k.vMiddle)};
}

MIRA_AVX2 inline __m256i inOrder(__m256i v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)); }

MIRA_AVX2 inline void row32(const uint8_t* src, uint8_t* y, const Lanes256& k, __m256i outer[4], __m256i middle[4]) {
    __m256i l[4];
    for (int i = 0; i < 4; ++i) {
        __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * i));
        outer[i] = _mm256_and_si256(p, _mm256_set1_epi32(0x00ff00ff));
        middle[i] = _mm256_srli_epi16(p, 8);
        __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(outer[i], k.yOuter), _mm256_madd_epi16(middle[i], k.yMiddle));
        l[i] = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kYBias)), kShift);
    }
    __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(l[0], l[1]), _mm256_packs_epi32(l[2], l[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), inOrder(bytes));
}

MIRA_AVX2 inline __m256i pairSums256(__m256i a, __m256i b) {
    __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_add_epi16(even, odd);
}

MIRA_AVX2 inline __m256i chroma8(__m256i outer, __m256i middle, const Lanes256& k) {
    const __m256i bias = _mm256_set1_epi32(kCBias);
    __m256i u = _mm256_add_epi32(_mm256_madd_epi16(outer, k.uOuter), _mm256_madd_epi16(middle, k.uMiddle));
    __m256i v = _mm256_add_epi32(_mm256_madd_epi16(outer, k.vOuter), _mm256_madd_epi16(middle, k.vMiddle));
    u = _mm256_srai_epi32(_mm256_add_epi32(u, bias), kCShift);
    v = _mm256_srai_epi32(_mm256_add_epi32(v, bias), kCShift);
    return _mm256_or_si256(u, _mm256_slli_epi32(v, 16));
}

MIRA_AVX2 int blocksAvx2(const uint8_t* top, const uint8_t* bottom, int width, const Lanes& narrow, uint8_t* yTop,
                         uint8_t* yBottom, uint8_t* uv) {
    const Lanes256 k = widen(narrow);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i to[4], tm[4], bo[4], bm[4];
        row32(top + 4 * x, yTop + x, k, to, tm);
        row32(bottom + 4 * x, yBottom + x, k, bo, bm);
        __m256i c[2];
        for (int h = 0; h < 2; ++h) {
            int a = 2 * h, b = 2 * h + 1;
            __m256i outer = pairSums256(_mm256_add_epi16(to[a], bo[a]), _mm256_add_epi16(to[b], bo[b]));
            __m256i middle = pairSums256(_mm256_add_epi16(tm[a], bm[a]), _mm256_add_epi16(tm[b], bm[b]));
            c[h] = chroma8(outer, middle, k);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), inOrder(_mm256_packus_epi16(c[0], c[1])));
    }
    return x;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

void convertToNV12(const uint8_t* pixels, int width, int height, int stride, PixelOrder order, const NV12Planes& dst) {
#if defined(__SSE2__)
    const Lanes k = lanesFor(order);
    const bool wide = hasAvx2();
#endif
    for (int y = 0; y + 1 < height; y += 2) {
        const uint8_t* top = pixels + size_t(y) * size_t(stride);
        const uint8_t* bottom = top + stride;
        uint8_t* yTop = dst.luma + size_t(y) * size_t(dst.lumaStride);
        uint8_t* yBottom = yTop + dst.lumaStride;
        uint8_t* uv = dst.chroma + size_t(y / 2) * size_t(dst.chromaStride);
        int done = 0;
#if defined(__SSE2__)
        if (wide) done = blocksAvx2(top, bottom, width, k, yTop, yBottom, uv);
        done += blocksSse2(top + 4 * done, bottom + 4 * done, width - done, k, yTop + done, yBottom + done, uv + done);
#endif
        blocksScalar(top, bottom, done, width, order, yTop, yBottom, uv);
    }
}

}  // namespace mira
