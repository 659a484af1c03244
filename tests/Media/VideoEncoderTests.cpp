// The H.264 encoder: key frames where asked, parameter sets, start codes, and a stream that
// ffmpeg decodes with the right profile, colour tags and picture.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Kit/CallRecorder.h"
#include "Kit/ChildProcess.h"
#include "Media/TestPattern.h"
#include "Media/VideoEncoder.h"
#include "Platform/Codec/Scaler.h"

using namespace mira;

namespace {
struct Output {
    Bytes bytes;
    bool key;
    double pts;
};

// Feeds frames one at a time and waits for each result, so no frame is replaced.
struct Harness {
    std::shared_ptr<VideoEncoder> encoder;
    test::CallRecorder<Output> out;

    Harness(int w, int h, int fps = 30, int bitrate = 2'000'000)
        : encoder(std::make_shared<VideoEncoder>(w, h, fps, bitrate)) {
        encoder->onFrame = [this](Bytes b, bool key, double pts) { out.add({std::move(b), key, pts}); };
    }
    // True when an access unit came back within the time.
    bool encode(const PixelBufferRef& b, double pts, double seconds = 10) {
        size_t before = out.count();
        encoder->encode(b, pts);
        return out.waitForCount(before + 1, seconds);
    }
};

std::vector<int> types(const Bytes& au) {
    std::vector<int> t;
    for (auto u : h264::nalUnits(au)) t.push_back(h264::nalType(u));
    return t;
}

// Every start code in the access unit is the 4-byte form.
bool onlyLongStartCodes(const Bytes& au) {
    if (au.size() < 5 || au[0] || au[1] || au[2] || au[3] != 1) return false;
    for (size_t i = 1; i + 3 <= au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && au[i - 1] != 0) return false;
    return true;
}

// Every picture of what the encoder put out, decoded by ffmpeg, as full-range grey; empty when
// ffmpeg could not decode it.
std::vector<uint8_t> decodedGray(Harness& h) {
    test::TempDir dir;
    auto file = dir.path() / "out.h264";
    {
        std::ofstream f(file, std::ios::binary);
        for (auto& o : h.out.snapshot()) f.write(reinterpret_cast<const char*>(o.bytes.data()), std::streamsize(o.bytes.size()));
    }
    auto raw = dir.path() / "all.gray";
    if (test::runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "gray", raw.string()}) != 0)
        return {};
    std::ifstream r(raw, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(r)), {});
}
}  // namespace

TEST(AnnexB, SplitsUnitsWithEitherStartCode) {
    struct Case {
        Bytes in;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {{}, {}},
        {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5}, {{0x67, 1, 2}, {0x68, 3}, {0x65, 4, 5}}},
        {{0, 0, 1, 0x41, 9, 0, 0}, {{0x41, 9}}},  // trailing zeros belong to no unit
        {{0x65, 1, 2}, {}},                         // no start code: nothing
        {{0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},       // an empty unit is skipped
    };
    for (auto& c : cases) {
        auto units = h264::nalUnits(c.in);
        ASSERT_EQ(units.size(), c.units.size());
        for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(Bytes(units[i].begin(), units[i].end()), c.units[i]);
    }
    Bytes out;
    h264::appendUnits(out, h264::nalUnits(cases[1].in));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5}));
}

TEST(VideoEncoder, KeyFramesComeExactlyWhereAskedAndCarryParameterSets) {
    Harness h(320, 180);
    auto pool = PixelBufferPool::make(320, 180);
    std::vector<bool> expectKey;
    for (int i = 0; i < 30; ++i) {
        bool ask = i == 7 || i == 19;
        if (ask) h.encoder->requestKeyFrame();
        if (i == 19) h.encoder->requestKeyFrame();  // two requests, one key frame
        auto b = pool->get();
        drawTestPattern(*b, i);
        ASSERT_TRUE(h.encode(b, 100.0 + i / 30.0));
        expectKey.push_back(i == 0 || ask);
    }
    const auto out = h.out.snapshot();
    ASSERT_EQ(out.size(), 30u);
    for (size_t i = 0; i < out.size(); ++i) {
        auto& o = out[i];
        EXPECT_EQ(o.key, expectKey[i]) << "frame " << i;
        EXPECT_DOUBLE_EQ(o.pts, 100.0 + double(i) / 30.0);
        EXPECT_TRUE(onlyLongStartCodes(o.bytes)) << "frame " << i;
        auto t = types(o.bytes);
        ASSERT_FALSE(t.empty());
        if (o.key) {
            ASSERT_GE(t.size(), 3u);
            EXPECT_EQ(t[0], 7) << "SPS first";
            EXPECT_EQ(t[1], 8) << "then PPS";
            EXPECT_NE(std::find(t.begin(), t.end(), 5), t.end()) << "an IDR slice";
        } else {
            EXPECT_EQ(std::find(t.begin(), t.end(), 7), t.end()) << "no SPS on frame " << i;
            EXPECT_EQ(std::find(t.begin(), t.end(), 5), t.end());
        }
    }
}

TEST(VideoEncoder, AKeyFrameThatCouldNotBeMadeIsAskedForAgain) {
    Harness h(320, 180);
    auto pool = PixelBufferPool::make(320, 180);
    auto b = pool->get();
    drawTestPattern(*b, 0);
    ASSERT_TRUE(h.encode(b, 1.0));
    ASSERT_TRUE(h.encode(b, 1.1));
    h.encoder->requestKeyFrame();
    // A frame of the wrong size gives no picture; the key frame must follow with the next one.
    auto wrong = PixelBufferPool::make(160, 90)->get();
    EXPECT_FALSE(h.encode(wrong, 1.2, 1.0));
    ASSERT_TRUE(h.encode(b, 1.3));
    const auto out = h.out.snapshot();
    EXPECT_TRUE(out.back().key);
    EXPECT_EQ(out.size(), 3u) << "nothing was delivered for the frame without a picture";
}

TEST(VideoEncoder, InvalidatedEncoderStaysSilent) {
    Harness h(64, 64);
    auto b = PixelBufferPool::make(64, 64)->get();
    drawTestPattern(*b, 0);
    ASSERT_TRUE(h.encode(b, 1.0));
    h.encoder->invalidate();
    EXPECT_FALSE(h.encode(b, 2.0, 0.5));
    EXPECT_EQ(h.out.count(), 1u);
}

TEST(VideoEncoder, SizesAndRatesAreMadeUsable) {
    // Odd sizes become even; a frame rate of 0 or below still gives a working encoder.
    auto e = std::make_shared<VideoEncoder>(321, 181, 0, 1'000'000);
    EXPECT_EQ(e->width(), 320);
    EXPECT_EQ(e->height(), 180);
    EXPECT_TRUE(e->lowLatency());
    Harness h(100, 100, -5);
    auto b = PixelBufferPool::make(100, 100)->get();
    drawTestPattern(*b, 0);
    EXPECT_TRUE(h.encode(b, 1.0));
}

TEST(VideoEncoder, ImpossibleSizeThrowsItsError) {
    try {
        VideoEncoder e(1 << 20, 1 << 20, 30, 1'000'000);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain, "VideoEncoder");
        EXPECT_NE(e.code, 0);
        EXPECT_EQ(e.localizedDescription(), "Could not create H.264 encoder (" + std::to_string(e.code) + ")");
    }
}

TEST(VideoEncoder, PatternStreamDecodesWithTheRightTagsAndPicture) {
    const int w = 640, hgt = 360, n = 90;
    const std::vector<int> forced = {25, 61};
    Harness h(w, hgt, 30, 3'000'000);
    auto pool = PixelBufferPool::make(w, hgt);
    for (int i = 0; i < n; ++i) {
        if (std::find(forced.begin(), forced.end(), i) != forced.end()) h.encoder->requestKeyFrame();
        auto b = pool->get();
        drawTestPattern(*b, i);
        ASSERT_TRUE(h.encode(b, i / 30.0));
    }
    test::TempDir dir;
    auto file = dir.path() / "pattern.h264";
    {
        std::ofstream f(file, std::ios::binary);
        for (auto& o : h.out.snapshot()) f.write(reinterpret_cast<const char*>(o.bytes.data()), std::streamsize(o.bytes.size()));
    }
    std::string out;
    ASSERT_EQ(test::runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, &out), 0);
    EXPECT_EQ(out, "") << "decoder errors";

    ASSERT_EQ(test::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=profile,has_b_frames,color_space,color_primaries,color_transfer,color_range,"
                                "width,height",
                                "-of", "json", file.string()},
                               &out),
              0);
    auto s = nlohmann::json::parse(out)["streams"][0];
    EXPECT_EQ(s["profile"], "High");
    EXPECT_EQ(s["has_b_frames"], 0);
    EXPECT_EQ(s["color_space"], "bt709");
    EXPECT_EQ(s["color_primaries"], "bt709");
    EXPECT_EQ(s["color_transfer"], "bt709");
    EXPECT_EQ(s["color_range"], "tv");
    EXPECT_EQ(s["width"], w);

    ASSERT_EQ(test::runProgram({"ffprobe", "-v", "error", "-show_entries", "frame=key_frame,pict_type", "-of",
                                "csv=p=0", file.string()},
                               &out),
              0);
    std::vector<int> keys;
    std::istringstream lines(out);
    std::string line;
    int index = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.rfind("1,", 0) == 0) keys.push_back(index);
        EXPECT_EQ(line.find('B'), std::string::npos) << "B-frame at " << index;
        ++index;
    }
    EXPECT_EQ(index, n);
    EXPECT_EQ(keys, (std::vector<int>{0, 25, 61}));

    // The moving bar of frame 40 (x = 40 * 12 - 200 = 280 … 479) in the decoded picture.
    auto raw = dir.path() / "f40.gray";
    ASSERT_EQ(test::runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "select=eq(n\\,40)",
                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", raw.string()}),
              0);
    std::ifstream r(raw, std::ios::binary);
    std::vector<uint8_t> gray((std::istreambuf_iterator<char>(r)), {});
    ASSERT_EQ(gray.size(), size_t(w * hgt));
    auto at = [&](int x, int y) { return int(gray[size_t(y) * w + x]); };
    int mid = hgt / 2;
    // (gray output is full range: white near 255, the background near 26)
    EXPECT_GT(at(285, mid), 200);
    EXPECT_GT(at(475, mid), 200);
    EXPECT_LT(at(275, mid), 60);
    EXPECT_LT(at(485, mid), 60);
}

// A still screen's refresh hands the encoder the very same buffer again, and the encoder then
// tells the library that nothing changed. A buffer written again in place is a new picture.
TEST(VideoEncoder, TheSamePictureAgainDecodesAsItAndOneRewrittenInPlaceShowsItsChange) {
    const int w = 320, hgt = 192;
    struct Case {
        const char* name;
        std::function<void(PixelBuffer&)> rewrite;
    };
    const std::vector<Case> cases = {
        {"filled", [](PixelBuffer& b) { b.fill(200, 128, 128); }},
        {"rows written",
         [](PixelBuffer& b) {
             for (int r = 0; r < b.height(); ++r) std::memset(b.plane(0) + size_t(r) * b.stride(0), 200, size_t(b.width()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(w, hgt, 30, 1'000'000);
        auto b = PixelBufferPool::make(w, hgt)->get();
        b->fill(40, 128, 128);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.encode(b, i / 30.0));  // the picture, then its refreshes
        c.rewrite(*b);
        for (int i = 5; i < 8; ++i) ASSERT_TRUE(h.encode(b, i / 30.0));

        const std::vector<uint8_t> gray = decodedGray(h);
        const size_t frame = size_t(w) * hgt;
        ASSERT_EQ(gray.size(), 8 * frame);
        // Full-range grey out: video-range 40 is about 28, 200 about 214.
        for (int i = 0; i < 8; ++i)
            for (size_t at : {size_t(0), frame / 2 + size_t(w) / 2, frame - 1})
                EXPECT_NEAR(int(gray[size_t(i) * frame + at]), i < 5 ? 28 : 214, 3) << "frame " << i << " at " << at;
    }
}

// The capture's conversion notes which blocks changed since the frame before, and the encoder
// lets the library skip the others. Every change must still reach the picture: a square that
// moves leaves no trace behind, also in the partial blocks at the edges, and a frame converted
// but never encoded (the flow limit turned it away) does not make the next one skip too much.
TEST(VideoEncoder, BlocksNotedUnchangedAreSkippedAndEveryChangeStillShows) {
    const int w = 312, hgt = 200;  // partial blocks on the right and at the bottom
    struct Step {
        int x, y;  // the white square's corner
        bool encoded;
    };
    const Step steps[] = {{4, 4, true},      {40, 20, true},   {100, 60, true},  {180, 100, true},
                          {220, 150, false}, {304, 192, true}, {150, 100, true}, {150, 100, true},
                          {4, 4, true},      {296, 184, true}, {60, 180, true}};
    Harness h(w, hgt, 30, 2'000'000);
    Scaler scaler(2);
    auto pool = PixelBufferPool::make(w, hgt);
    std::vector<Step> shown;
    uint64_t before = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        std::vector<uint8_t> bgrx(size_t(w) * hgt * 4);
        for (size_t p = 0; p < bgrx.size(); p += 4) bgrx[p] = bgrx[p + 1] = bgrx[p + 2] = 40;
        for (int y = steps[i].y; y < steps[i].y + 8; ++y)
            for (int x = steps[i].x; x < steps[i].x + 8; ++x) std::memset(&bgrx[(size_t(y) * w + x) * 4], 255, 3);
        auto b = pool->get();
        ASSERT_TRUE(scaler.convert(bgrx.data(), w, hgt, w * 4, b));
        if (i > 0) ASSERT_NE(b->changedBlocksSince(before), nullptr) << "the conversion noted its changes";
        before = b->version();
        if (!steps[i].encoded) continue;
        ASSERT_TRUE(h.encode(b, double(i) / 30.0));
        shown.push_back(steps[i]);
    }

    const std::vector<uint8_t> gray = decodedGray(h);
    const size_t frame = size_t(w) * hgt;
    ASSERT_EQ(gray.size(), shown.size() * frame);
    auto mean = [&](size_t f, int x0, int y0) {
        int sum = 0;
        for (int y = y0 + 2; y < y0 + 6; ++y)
            for (int x = x0 + 2; x < x0 + 6; ++x) sum += gray[f * frame + size_t(y) * w + x];
        return sum / 16;
    };
    // Full-range grey out: 40 stays near 28 and white near 255.
    for (size_t f = 0; f < shown.size(); ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        EXPECT_GT(mean(f, shown[f].x, shown[f].y), 200) << "the square is where it is now";
        for (const auto& other : steps)
            if (std::abs(other.x - shown[f].x) >= 16 || std::abs(other.y - shown[f].y) >= 16)
                EXPECT_LT(mean(f, other.x, other.y), 60) << "no square left at " << other.x << "," << other.y;
    }
}

TEST(PixelBuffer, EveryHandOutAndWritableAccessIsANewVersion) {
    auto pool = PixelBufferPool::make(32, 32);
    auto b = pool->get();
    const PixelBuffer& view = *b;
    uint64_t v = b->version();
    EXPECT_NE(v, 0u);
    view.plane(0);
    view.plane(1);
    EXPECT_EQ(b->version(), v) << "reading changes nothing";
    b->plane(1);
    EXPECT_NE(b->version(), v);
    v = b->version();
    b->fill(1, 2, 3);
    EXPECT_NE(b->version(), v);
    v = b->version();
    PixelBuffer* same = b.get();
    b.reset();
    auto again = pool->get();
    ASSERT_EQ(again.get(), same);
    EXPECT_NE(again->version(), v) << "a recycled buffer is a new picture";
    EXPECT_NE(PixelBufferPool::make(32, 32)->get()->version(), again->version());
}
