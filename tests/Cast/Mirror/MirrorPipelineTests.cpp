#include <gtest/gtest.h>

#include "Cast/Mirror/MirrorPipeline.h"
#include "Kit/RtpTestReceiver.h"
#include "Platform/Codec/PixelBuffer.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;

namespace {

constexpr uint32_t kSsrc = 60001;
constexpr uint32_t kTvSsrc = 777;
const StreamKey kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const StreamKey kMask{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// A pipeline streaming video only to the test receiver, fed by hand through its one way in
// (no frame source is started).
class MirrorPipelineTest : public ::testing::Test {
protected:
    test::RtpTestReceiver tv{"127.0.0.1"};
    std::shared_ptr<PixelBufferPool> pool = PixelBufferPool::make(320, 180);
    std::shared_ptr<MirrorPipeline> pipeline;
    double t = 100.0;

    void build(bool acknowledge) {
        tv.addStream({kSsrc, kTvSsrc, kKey, kMask});
        tv.setAutoFeedback(acknowledge);
        MirrorSettings settings;
        settings.testPattern = true;
        settings.delayMs = 0;  // the smallest flow limit: 8 frames unacknowledged
        MirrorPipeline::Stream stream;
        stream.host = tv.host();
        stream.port = tv.port();
        stream.size = {320, 180};
        stream.fps = 30;
        stream.bitrate = 2'000'000;
        stream.videoSsrc = kSsrc;
        stream.videoReceiverSsrc = kTvSsrc;
        stream.videoKey = kKey;
        stream.videoIvMask = kMask;
        MirrorAudioPath::Platform silent;  // no sound is streamed; only the speakers are given back
        silent.restoreSpeakers = [] {};
        auto scheduler = Scheduler::system();
        pipeline = MirrorPipeline::make(settings, stream, scheduler, scheduler->makeQueue("cast.session"), silent);
    }
    void TearDown() override {
        if (pipeline) pipeline->stop();
    }
    // The next frame, 1/30 s after the last, in a shade of its own.
    void submitNext() {
        PixelBufferRef frame = pool->get();
        frame->fill(uint8_t(16 + int(t * 30) % 200), 128, 128);
        t += 1.0 / 30;
        pipeline->submit(frame, t);
    }
    // Submits one frame and waits until the TV has it complete.
    bool deliver() {
        size_t before = tv.frames().size();
        submitNext();
        return tv.waitUntil([&] { return tv.frames().size() > before; }, 20);
    }
};

}  // namespace

TEST_F(MirrorPipelineTest, FramesGoInAndArriveEncodedStampedFromTheirCaptureTimes) {
    build(true);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(deliver()) << "frame " << i;
    auto frames = tv.frames();
    ASSERT_EQ(frames.size(), 5u);
    // The first is a key frame that starts with the parameter sets.
    EXPECT_TRUE(frames[0].keyframe);
    ASSERT_GE(frames[0].data.size(), 5u);
    EXPECT_EQ(Bytes(frames[0].data.begin(), frames[0].data.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frameId, int64_t(i));
        EXPECT_EQ(frames[i].payloadType, MirrorStream::kVideoPayloadType);
        // 1/30 s apart on the 90 kHz clock, whatever the encoder's own pace.
        double ticks = double(uint32_t(frames[i].rtpTimestamp - frames[0].rtpTimestamp));
        EXPECT_NEAR(ticks, 3000.0 * double(i), 1.0) << "frame " << i;
    }
    EXPECT_EQ(pipeline->dropped(), 0);
}

TEST_F(MirrorPipelineTest, TheFlowLimitSkipsFramesUntilTheTvAcknowledges) {
    build(false);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(deliver()) << "frame " << i;
    // Eight frames unacknowledged: the next ones are counted and never reach the encoder.
    submitNext();
    submitNext();
    EXPECT_EQ(pipeline->dropped(), 2);

    // The TV acknowledges them all: frames flow again.
    ASSERT_TRUE(tv.sendCastFeedback(kSsrc, 7));
    ASSERT_TRUE(tv.waitUntil(
        [&] {
            if (tv.frames().size() > 8) return true;
            submitNext();  // skipped until the sender has read the acknowledgement
            return false;
        },
        20));
    EXPECT_EQ(tv.frames()[8].frameId, 8);  // skipped frames were never numbered or sent
}
