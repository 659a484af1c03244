/*
 * Drives MirrorAudioPath with a fake tap, permission and speakers, and checks whether the encoder
 * gets its sound from the tap or from the capture. World wires the path to callbacks that record
 * each request. A test starts the tap on the session queue, delivers blocks or lets the tap stay
 * silent, advances the virtual clock past the path's timers and then reads the records. The path
 * must be ended before World's members go, which the destructor sees to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "Cast/Mirror/MirrorAudioPath.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;
using Permission = MirrorAudioPath::Permission;

namespace {

// Makes no sound by itself: a tap on which the test never calls deliver() is a silent one.
class FakeTap : public MirrorAudioPath::Tap {
public:
    explicit FakeTap(double rate, bool fails) : rate_(rate), fails_(fails) {}
    // A failing start returns before the flags are set, so started and muted stay false.
    Result<void> start(bool muteLocal) override {
        if (fails_) return Error("SystemAudioTap", -1, "Could not create the system audio tap (-1)");
        started = true;
        muted = muteLocal;
        return {};
    }
    void stop() override { stopped = true; }
    double sampleRate() const override { return rate_; }
    // Samples are interleaved stereo, hence two floats per frame. The handler runs on the caller's
    // thread, and time belongs to the first frame.
    void deliver(size_t frames, double time) { onAudio(std::vector<float>(frames * 2, 0.25f), time); }

    std::atomic<bool> started{false}, stopped{false}, muted{false};

private:
    double rate_;
    bool fails_;
};

// The path's neighbours, recording what was asked of them.
struct World {
    // Declared first, so it exists before the queue and the path are made and outlives them both.
    VirtualClock clock;
    std::shared_ptr<Queue> queue = Queue::make("cast.session");
    std::mutex mu;
    // In order of creation, so taps[1] is the one made when the path returns to the tap. Sharing
    // ownership lets a test inspect a tap after the path has dropped it.
    std::vector<std::shared_ptr<FakeTap>> taps;
    Permission permission = Permission::granted;
    // Like tapFails, read when the path asks for a tap, so a test must set it before startTap().
    double tapRate = 48000;
    bool tapFails = false;
    int mutes = 0, restores = 0, captureEnables = 0, captureDisables = 0;
    std::vector<bool> permissionReports;
    std::vector<size_t> fed;  // frames per block that reached the encoder
    std::vector<double> fedTimes;  // and the time of each block's first frame
    // Holds a feed only while the capture's sound is enabled; a test may call it only after the
    // fallback.
    MirrorAudioPath::Feed captureFeed;
    std::shared_ptr<MirrorAudioPath> path;

    explicit World(bool tapSwitchedOff = false, bool muteMac = true) {
        MirrorAudioPath::Platform p;
        p.tapSwitchedOff = tapSwitchedOff;
        p.makeTap = [this] {
            std::lock_guard lk(mu);
            taps.push_back(std::make_shared<FakeTap>(tapRate, tapFails));
            return taps.back();
        };
        p.permission = [this] {
            std::lock_guard lk(mu);
            return permission;
        };
        p.muteSpeakers = [this] { ++mutes; };
        p.restoreSpeakers = [this] { ++restores; };
        // Stands in for the encoder. The span counts floats, so 960 of them are recorded as 480
        // frames.
        path = MirrorAudioPath::make(queue, p, muteMac, [this](std::span<const float> s, double time) {
            std::lock_guard lk(mu);
            fed.push_back(s.size() / 2);
            fedTimes.push_back(time);
        });
        path->onPermissionNeeded = [this](bool waiting) { permissionReports.push_back(waiting); };
        path->setCaptureSound({[this](MirrorAudioPath::Feed f) {
                                   ++captureEnables;
                                   captureFeed = f;
                               },
                               [this] {
                                   ++captureDisables;
                                   captureFeed = nullptr;
                               }});
    }
    ~World() {
        // The callbacks hold this, so the path is ended on its queue and pending work settled
        // while the members still exist.
        run([&] { path->end(); });
        clock.settle();
    }
    // sync returns after f has run, which is why r can be captured by reference.
    bool onQueue(const std::function<bool()>& f) {
        bool r = false;
        queue->sync([&] { r = f(); });
        return r;
    }
    void run(const std::function<void()>& f) { queue->sync(f); }
    // The path is not told of the change; it finds out the next time it asks.
    void setPermission(Permission p) {
        std::lock_guard lk(mu);
        permission = p;
    }
};

}  // namespace

TEST(MirrorAudioPath, TapSwitchedOffOrFailingLeavesTheSoundToTheCapture) {
    {
        World w(/*tapSwitchedOff=*/true);
        EXPECT_FALSE(w.onQueue([&] { return w.path->startTap(); }));
        EXPECT_TRUE(w.taps.empty());
        w.run([&] { w.path->captureFromStart(); });
        // With no tap to silence the Mac, the path mutes the speakers itself.
        EXPECT_EQ(w.mutes, 1);
        // Well past the silence check, to show that a tap switched off on purpose starts no
        // permission watch.
        w.clock.advance(10);
        EXPECT_FALSE(w.path->watching());
        EXPECT_TRUE(w.permissionReports.empty());
    }
    {
        World w;
        w.tapFails = true;
        EXPECT_FALSE(w.onQueue([&] { return w.path->startTap(); }));
        EXPECT_FALSE(w.path->tapRunning());
    }
}

TEST(MirrorAudioPath, ADeliveringTapFeedsTheEncoderAndStays) {
    World w;
    ASSERT_TRUE(w.onQueue([&] { return w.path->startTap(); }));
    ASSERT_EQ(w.taps.size(), 1u);
    EXPECT_TRUE(w.taps[0]->muted);
    w.taps[0]->deliver(480, 1000.0);
    // Twice the silence limit: one delivered block is enough to keep the tap.
    w.clock.advance(5);
    EXPECT_TRUE(w.path->tapRunning());
    EXPECT_EQ(w.captureEnables, 0);
    EXPECT_EQ(w.fed, std::vector<size_t>{480});
}

TEST(MirrorAudioPath, A44100HzTapIsResampledTo48000) {
    World w;
    w.tapRate = 44100;
    ASSERT_TRUE(w.onQueue([&] { return w.path->startTap(); }));
    // Each block is 10 ms: 441 frames at 44.1 kHz become 480 at 48 kHz, so 20 blocks make at most
    // 9600.
    for (int i = 0; i < 20; ++i) w.taps[0]->deliver(441, 1000.0 + i * 0.01);
    size_t total = 0;
    for (size_t n : w.fed) total += n;
    // 0.2 s at 48 kHz, less what the converter still holds.
    EXPECT_GT(total, 9000u);
    EXPECT_LE(total, 9600u);
    // What the converter holds back comes out with the next block: each block's time is its
    // first frame's, so the resampled blocks still follow each other sample for sample.
    ASSERT_EQ(w.fedTimes.size(), w.fed.size());
    EXPECT_LE(w.fedTimes[0], 1000.0);
    // A block of 480 frames must be followed by one stamped 10 ms later. The tolerance of 2 frames
    // is about 42 microseconds.
    for (size_t i = 1; i < w.fed.size(); ++i)
        EXPECT_NEAR((w.fedTimes[i] - w.fedTimes[i - 1]) * 48000, double(w.fed[i - 1]), 2.0) << "block " << i;
}

TEST(MirrorAudioPath, ASilentTapFallsBackToTheCapture) {
    World w;
    ASSERT_TRUE(w.onQueue([&] { return w.path->startTap(); }));
    // Nothing may happen at 2.4 s, and the fallback must be done by 2.6 s, which pins the limit
    // between them.
    w.clock.advance(2.4);
    EXPECT_EQ(w.captureEnables, 0);
    w.clock.advance(0.2);
    EXPECT_TRUE(w.taps[0]->stopped);
    EXPECT_FALSE(w.path->tapRunning());
    EXPECT_EQ(w.captureEnables, 1);
    EXPECT_EQ(w.mutes, 1);
    // Permission granted: no watch, nothing to tell the owner.
    EXPECT_FALSE(w.path->watching());
    EXPECT_TRUE(w.permissionReports.empty());
    // The capture's sound now reaches the encoder.
    w.captureFeed(std::vector<float>(960), 1000.0);
    EXPECT_EQ(w.fed, std::vector<size_t>{480});
}

TEST(MirrorAudioPath, MissingPermissionIsWatchedAndTheTapReturns) {
    World w;
    w.setPermission(Permission::denied);
    ASSERT_TRUE(w.onQueue([&] { return w.path->startTap(); }));
    w.clock.advance(2.6);
    EXPECT_EQ(w.captureEnables, 1);
    EXPECT_EQ(w.permissionReports, std::vector<bool>{true});
    EXPECT_TRUE(w.path->watching());
    w.clock.advance(4.5);  // three checks, still denied
    EXPECT_EQ(w.taps.size(), 1u);

    w.setPermission(Permission::granted);
    // Three checks in 4.5 s means one every 1.5 s, so this step reaches exactly one more.
    w.clock.advance(1.5);
    EXPECT_EQ(w.permissionReports, (std::vector<bool>{true, false}));
    EXPECT_EQ(w.captureDisables, 1);
    // The speakers are given back because the new tap does the muting again.
    EXPECT_EQ(w.restores, 1);
    EXPECT_FALSE(w.path->watching());
    ASSERT_EQ(w.taps.size(), 2u);
    EXPECT_TRUE(w.path->tapRunning());
    // The new tap gets its own silence check.
    w.taps[1]->deliver(480, 1010.0);
    // Longer than the silence limit, so without the block above the capture would be enabled a
    // second time.
    w.clock.advance(3);
    EXPECT_TRUE(w.path->tapRunning());
    EXPECT_EQ(w.captureEnables, 1);
}

TEST(MirrorAudioPath, EndingStopsTheTapAndTheWatch) {
    World w;
    // An undecided permission is watched just like a denied one.
    w.setPermission(Permission::undetermined);
    ASSERT_TRUE(w.onQueue([&] { return w.path->startTap(); }));
    w.clock.advance(2.6);
    ASSERT_TRUE(w.path->watching());
    w.run([&] { w.path->end(); });
    EXPECT_FALSE(w.path->watching());
    w.setPermission(Permission::granted);
    // Time enough for three checks, had the watch survived.
    w.clock.advance(5);
    EXPECT_EQ(w.taps.size(), 1u);  // no switch back after the end
    // Ending does not report false: the wait was dropped, not answered.
    EXPECT_EQ(w.permissionReports, std::vector<bool>{true});
}

TEST(MirrorAudioPath, ATapThatLosesItsSoundHandsOverToTheCapture) {
    World w;
    ASSERT_TRUE(w.onQueue([&] { return w.path->startTap(); }));
    w.taps[0]->deliver(480, 1000.0);
    w.taps[0]->onError("Connection terminated");
    // No time is advanced: an error hands over at once, without waiting for the silence check,
    // even though sound had already arrived.
    w.clock.settle();
    EXPECT_TRUE(w.taps[0]->stopped);
    EXPECT_EQ(w.captureEnables, 1);
    EXPECT_FALSE(w.path->watching());
}
