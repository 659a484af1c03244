// The capture's own sound: added to and removed from a running capture, on a private sound
// server playing a tone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "Kit/Environment.h"
#include "Kit/FakeRunner.h"
#include "Kit/PulseServer.h"
#include "Kit/Wait.h"
#include "Kit/Xvfb.h"
#include "Media/ScreenCapture.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;

namespace {
struct Heard {
    std::atomic<long> blocks{0};
    std::atomic<double> peak{0};
    std::atomic<bool> wrongQueue{false};  // a block off "screen.audio", unstamped or not stereo
    ScreenCapture::AudioHandler handler() {
        return [this](std::span<const float> s, double t) {
            float p = 0;
            for (float v : s) p = std::max(p, std::fabs(v));
            if (p > peak) peak = p;
            auto* q = Queue::current();
            if (!q || q->label() != "screen.audio" || !(t > 0) || s.size() % 2) wrongQueue = true;
            ++blocks;
        };
    }
};

// A started capture whose queues the runner runs, or real ones without a runner.
std::shared_ptr<ScreenCapture> runningCapture(const std::shared_ptr<test::FakeRunner>& runner = nullptr) {
    auto c = runner ? std::make_shared<ScreenCapture>(runner) : std::make_shared<ScreenCapture>();
    std::atomic<bool> started{false};
    c->start(64, 64, 5, [&](std::optional<Error> e) { started = !e; });
    EXPECT_TRUE(runner ? runner->runUntil([&] { return started.load(); }) : test::waitUntil([&] { return started.load(); }, 20));
    return c;
}
}  // namespace

TEST(ScreenCaptureAudio, SoundIsAddedToAndRemovedFromARunningCapture) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    test::Xvfb x(320, 240);
    ASSERT_TRUE(x.ok());
    auto tone = pulse.playTone();
    // The capture's queues run here, when the test says: what they hold at a moment is known.
    auto runner = test::FakeRunner::make();
    auto capture = runningCapture(runner);
    EXPECT_FALSE(capture->audioRunning());

    Heard first, second;
    capture->enableAudio(first.handler());
    EXPECT_TRUE(capture->audioRunning());
    ASSERT_TRUE(runner->runUntil([&] { return first.peak > 0.1; })) << "the tone reaches the callback";
    // Already capturing sound: the earlier callback stays.
    capture->enableAudio(second.handler());
    long before = first.blocks;
    ASSERT_TRUE(runner->runUntil([&] { return first.blocks > before + 5; }));
    EXPECT_EQ(second.blocks, 0);
    EXPECT_FALSE(first.wrongQueue);

    capture->disableAudio();
    EXPECT_FALSE(capture->audioRunning());
    long after = first.blocks;  // nothing ran since the switch, not even blocks recorded before it
    // Another recording of the output: once it has 0.3 s, the capture would have had some too.
    EXPECT_GT(pulse.peak(pulse.monitorName(), 0.3), 0.1);
    runner->runReady();
    EXPECT_EQ(first.blocks, after) << "no sound after disableAudio";
    capture->stop();
    runner->runReady();  // the release that stop() posted holds the capture, and it the runner
}

TEST(ScreenCaptureAudio, SoundThatCannotStartLeavesTheCaptureSilentButRunning) {
    test::ScopedEnvironment env;
    env.set("PULSE_SERVER", "unix:/nonexistent/mira-no-server");
    test::Xvfb x(320, 240);
    ASSERT_TRUE(x.ok());
    auto capture = runningCapture();
    Heard heard;
    capture->enableAudio(heard.handler());
    EXPECT_FALSE(capture->audioRunning()) << "sound is not on before the server confirmed it";
    // A capture asked for sound from its start still starts and delivers pictures.
    auto withSound = std::make_shared<ScreenCapture>();
    withSound->captureAudio = true;
    withSound->onAudio = heard.handler();
    std::atomic<int> frames{0};
    std::atomic<bool> failed{false};
    withSound->onFrame = [&](const PixelBufferRef&, double) { ++frames; };
    withSound->start(64, 64, 5, [&](std::optional<Error> e) { failed = bool(e); });
    EXPECT_TRUE(test::waitUntil([&] { return frames > 0; }, 20));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(withSound->audioRunning());
    // disableAudio on a capture without sound only clears the callback.
    withSound->disableAudio();
    EXPECT_FALSE(withSound->onAudio);
    withSound->stop();
    capture->stop();
}
