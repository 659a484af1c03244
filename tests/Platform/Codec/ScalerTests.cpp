// Scaling BGRX pictures into NV12 frames: where the picture lands, its colours, black bars.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "Platform/Codec/Scaler.h"

using namespace mira;

namespace {
std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = 0xff;
    return px;
}
struct YUV {
    int y, cb, cr;
};
YUV at(const PixelBuffer& f, int x, int y) {
    const uint8_t* c = f.plane(1) + size_t(y / 2) * f.stride(1) + (x / 2) * 2;
    return {f.plane(0)[size_t(y) * f.stride(0) + x], c[0], c[1]};
}
}  // namespace

TEST(Scaler, FitKeepsTheShapeOnEvenCoordinates) {
    struct Case {
        int sw, sh, dw, dh;
        ScalerFit fit;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, {0, 0, 1280, 720}},  // same shape: fills the frame
        {1920, 1200, 1280, 720, {64, 0, 1152, 720}},  // 16:10 into 16:9: bars left and right
        {800, 600, 1920, 1080, {240, 0, 1440, 1080}},  // 4:3 scaled up
        {1080, 1920, 1920, 1080, {656, 0, 606, 1080}},  // portrait window: odd numbers rounded down to even
        {3000, 500, 1280, 720, {0, 254, 1280, 212}},  // very wide: bars above and below
        {0, 0, 640, 360, {0, 0, 640, 360}},  // nothing to fit
    };
    for (auto& c : cases) EXPECT_EQ(Scaler::fit(c.sw, c.sh, c.dw, c.dh), c.fit) << c.sw << "x" << c.sh;
}

TEST(Scaler, ColoursBecomeBt709VideoRangeWithBlackBars) {
    struct Case {
        uint8_t r, g, b;
        YUV want;
    };
    const Case cases[] = {
        {255, 255, 255, {235, 128, 128}},
        {0, 0, 0, {16, 128, 128}},
        {255, 0, 0, {63, 102, 240}},
        {0, 0, 255, {32, 240, 118}},
    };
    Scaler scaler;
    auto pool = PixelBufferPool::make(640, 360);
    // 4:3 is scaled, with bars left and right; a wide picture of the frame's width is only
    // converted, with bars above and below.
    for (auto [w, h] : {std::pair{400, 300}, {640, 300}}) {
        auto f = Scaler::fit(w, h, 640, 360);
        const std::pair<int, int> bars[] = {{0, 0},           {639, 359},          {f.x - 2, 180},
                                            {320, f.y - 2},   {f.x + f.width + 1, 180}, {320, f.y + f.height + 1}};
        for (auto& c : cases) {
            auto src = solid(w, h, c.r, c.g, c.b);
            auto frame = pool->get();
            frame->fill(200, 50, 50);  // stale content of a reused buffer must not survive
            ASSERT_TRUE(scaler.convert(src.data(), w, h, w * 4, *frame));
            for (auto [x, y] : {std::pair{320, 180}, {f.x, f.y}, {f.x + f.width - 1, f.y + f.height - 1}}) {
                auto in = at(*frame, x, y);
                EXPECT_NEAR(in.y, c.want.y, 2) << w << "x" << h << " at " << x << "," << y;
                EXPECT_NEAR(in.cb, c.want.cb, 2);
                EXPECT_NEAR(in.cr, c.want.cr, 2);
            }
            for (auto [x, y] : bars) {
                if (x < 0 || y < 0 || x >= 640 || y >= 360) continue;
                auto bar = at(*frame, x, y);
                EXPECT_EQ(bar.y, 16) << w << "x" << h << " at " << x << "," << y;
                EXPECT_EQ(bar.cb, 128);
                EXPECT_EQ(bar.cr, 128);
            }
        }
    }
}

TEST(Scaler, SourceSizeMayChangeBetweenFrames) {
    // A window that is resized while it is captured.
    Scaler scaler(2);
    auto frame = PixelBufferPool::make(320, 180)->get();
    for (auto [w, h] : {std::pair{320, 180}, {100, 400}, {101, 57}, {1000, 100}, {2, 2}}) {
        auto src = solid(w, h, 255, 255, 255);
        ASSERT_TRUE(scaler.convert(src.data(), w, h, w * 4, *frame));
        auto f = Scaler::fit(w, h, 320, 180);
        EXPECT_NEAR(at(*frame, f.x + f.width / 2, f.y + f.height / 2).y, 235, 2);
    }
}

TEST(Scaler, ConversionInBandsGivesTheSameFrameAsInOnePiece) {
    // Sizes whose rows do not share out evenly among four bands, and fewer block rows than bands.
    Scaler one(1), four(4);
    std::mt19937 random(7);
    for (auto [w, h] : {std::pair{2, 2}, {64, 6}, {130, 66}, {642, 362}, {320, 180}}) {
        const int stride = w * 4 + 16;  // padded rows
        std::vector<uint8_t> src(size_t(stride) * size_t(h));
        for (auto& b : src) b = uint8_t(random());
        for (auto [dw, dh] : {std::pair{w, h}, {320, 180}}) {
            auto pool = PixelBufferPool::make(dw, dh);
            auto a = pool->get(), b = pool->get();
            ASSERT_TRUE(one.convert(src.data(), w, h, stride, *a));
            ASSERT_TRUE(four.convert(src.data(), w, h, stride, *b));
            for (int p = 0; p < 2; ++p)
                for (int y = 0; y < (p ? dh / 2 : dh); ++y)
                    ASSERT_EQ(0, std::memcmp(a->plane(p) + size_t(y) * a->stride(p), b->plane(p) + size_t(y) * b->stride(p), size_t(dw)))
                        << w << "x" << h << " into " << dw << "x" << dh << ", plane " << p << " row " << y;
        }
    }
}

TEST(Scaler, ScaledPicturesKeepTheirPlaceAndColours) {
    // Gentle slopes in every channel: scaled, the picture must equal the same slopes drawn
    // straight at the scaled size (a shift, a swapped plane or a wrong range shows at once).
    auto paint = [](int w, int h, PixelOrder order) {
        std::vector<uint8_t> px(size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double u = (x + 0.5) / w, v = (y + 0.5) / h;
                uint8_t r = uint8_t(40 + 180 * u), g = uint8_t(200 - 150 * v), b = uint8_t(60 + 60 * (u + v));
                uint8_t* p = px.data() + (size_t(y) * w + x) * 4;
                p[0] = order == PixelOrder::bgrx ? b : r, p[1] = g, p[2] = order == PixelOrder::bgrx ? r : b, p[3] = 0;
            }
        return px;
    };
    Scaler scaler(2);
    auto pool = PixelBufferPool::make(640, 360);
    // Down, up, and odd sizes, which libswscale takes straight from RGB.
    for (auto [w, h] : {std::pair{800, 600}, {320, 240}, {1280, 720}, {401, 301}}) {
        for (PixelOrder order : {PixelOrder::bgrx, PixelOrder::rgbx}) {
            auto f = Scaler::fit(w, h, 640, 360);
            auto src = paint(w, h, order);
            auto frame = pool->get();
            ASSERT_TRUE(scaler.convert(src.data(), w, h, w * 4, *frame, order));
            auto drawn = paint(f.width, f.height, order);
            auto want = pool->get();
            ASSERT_TRUE(scaler.convert(drawn.data(), f.width, f.height, f.width * 4, *want, order));
            int worst = 0;
            for (int y = f.y; y < f.y + f.height; ++y)
                for (int x = f.x; x < f.x + f.width; ++x) {
                    auto a = at(*frame, x, y), b = at(*want, x, y);
                    worst = std::max({worst, std::abs(a.y - b.y), std::abs(a.cb - b.cb), std::abs(a.cr - b.cr)});
                }
            EXPECT_LE(worst, 2) << w << "x" << h;
        }
    }
}

// The encoder skips the blocks a frame notes as unchanged, so a change left out of the note
// would stay off the TV: every changed pixel must mark its block, edge blocks and a change of
// colour alone included, and the note holds only for the frame it was made against.
TEST(Scaler, NotesTheBlocksInWhichAFrameDiffersFromTheOneBefore) {
    const int w = 312, h = 200, across = 20, down = 13;  // the last column and row of blocks are partial
    struct Change {
        int x, y;
        uint8_t r, g, b;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
        std::vector<int> blocks;  // bx + by * across
    };
    // Grey 128 and this colour give the same Y' and another Cb.
    const Change colourOnly{100, 50, 128, 127, 138};
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"corner", {{0, 0, 255, 255, 255}}, {0}},
        {"last pixel of a block and first of the next", {{15, 15, 0, 0, 0}, {16, 16, 0, 0, 0}}, {0, 1 + across}},
        {"partial corner block", {{311, 199, 255, 0, 0}}, {19 + 12 * across}},
        {"colour alone", {colourOnly}, {6 + 3 * across}},
    };
    {  // the colour-alone case really is one for the conversion
        auto pool = PixelBufferPool::make(2, 2);
        auto a = pool->get(), b = pool->get();
        Scaler one;
        auto grey = solid(2, 2, 128, 128, 128), tinted = solid(2, 2, colourOnly.r, colourOnly.g, colourOnly.b);
        ASSERT_TRUE(one.convert(grey.data(), 2, 2, 8, *a));
        ASSERT_TRUE(one.convert(tinted.data(), 2, 2, 8, *b));
        ASSERT_EQ(at(*a, 0, 0).y, at(*b, 0, 0).y);
        ASSERT_NE(at(*a, 0, 0).cb, at(*b, 0, 0).cb);
    }
    auto pool = PixelBufferPool::make(w, h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scaler scaler(3);  // bands on threads, split across block rows
        auto picture = solid(w, h, 128, 128, 128);
        auto first = pool->get();
        ASSERT_TRUE(scaler.convert(picture.data(), w, h, w * 4, first));
        EXPECT_EQ(first->changedBlocksSince(1), nullptr) << "nothing came before it";
        for (const auto& ch : c.changes) {
            uint8_t* px = picture.data() + (size_t(ch.y) * w + ch.x) * 4;
            px[0] = ch.b, px[1] = ch.g, px[2] = ch.r;
        }
        auto second = pool->get();
        ASSERT_TRUE(scaler.convert(picture.data(), w, h, w * 4, second));
        const uint8_t* map = second->changedBlocksSince(first->version());
        ASSERT_NE(map, nullptr);
        std::vector<int> marked;
        for (int i = 0; i < across * down; ++i)
            if (map[i]) marked.push_back(i);
        EXPECT_EQ(marked, c.blocks);
        EXPECT_EQ(second->changedBlocksSince(first->version() + 1000), nullptr) << "against another picture";
        second->plane(0);
        EXPECT_EQ(second->changedBlocksSince(first->version()), nullptr) << "written since";
    }
    // A scaled picture notes nothing: the next frame is compared with nothing it could skip.
    Scaler scaler;
    auto big = solid(2 * w, 2 * h, 10, 20, 30);
    auto a = pool->get(), b = pool->get();
    ASSERT_TRUE(scaler.convert(big.data(), 2 * w, 2 * h, 2 * w * 4, a));
    ASSERT_TRUE(scaler.convert(big.data(), 2 * w, 2 * h, 2 * w * 4, b));
    EXPECT_EQ(b->changedBlocksSince(a->version()), nullptr);
}

TEST(PixelBufferPool, ReleasedBuffersAreReused) {
    auto pool = PixelBufferPool::make(63, 33);
    EXPECT_EQ(pool->width(), 62);
    EXPECT_EQ(pool->height(), 32);
    PixelBuffer* first;
    {
        auto a = pool->get();
        auto b = pool->get();
        first = a.get();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a->plane(0)) % 64, 0u);
        EXPECT_GE(a->stride(0), 62);
    }
    auto again = pool->get();
    EXPECT_TRUE(again.get() == first || pool->allocated() == 2u);
    EXPECT_EQ(pool->allocated(), 2u);
    // A buffer that outlives its pool is simply freed (the sanitizer build checks).
    auto orphan = pool->get();
    pool.reset();
    orphan.reset();
}
