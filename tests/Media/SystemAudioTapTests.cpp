// The tap against a private sound server with null sinks: what plays reaches the tap (and
// through the encoders, the TV), "Silent Mac" silences the speakers but not the tap, and
// every failure leaves the server as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AudioSignal.h"
#include "Kit/Environment.h"
#include "Kit/FakeRunner.h"
#include "Kit/PulseServer.h"
#include "Kit/Wait.h"
#include "Media/AudioEncoder.h"
#include "Media/AudioTap.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Runtime/HostClock.h"

namespace mira {
namespace {


// Collects what a tap delivers; with a runner, the tap's queue runs while it waits.
class TapRecorder {
public:
    explicit TapRecorder(SystemAudioTap& tap, std::shared_ptr<test::FakeRunner> runner = nullptr)
        : runner_(std::move(runner)) {
        tap.onAudio = [this](std::vector<float> samples, double time) {
            std::lock_guard g(mu_);
            if (times_.empty()) first_ = time;
            times_.push_back({time, samples_.size() / 2});
            arrivals_.push_back(HostClock::now());
            durations_.push_back(double(samples.size() / 2));
            if (sink_) sink_(samples, time);
            samples_.insert(samples_.end(), samples.begin(), samples.end());
            cv_.notify_all();
        };
    }
    // Also hands each block to `sink`, on the thread that delivers it.
    void forward(std::function<void(const std::vector<float>&, double)> sink) {
        std::lock_guard g(mu_);
        sink_ = std::move(sink);
    }
    // Waits until `seconds` more of sound have arrived.
    bool waitFor(double seconds, double rate) {
        const size_t want = frames() + size_t(seconds * rate);
        const double limit = seconds * 4 + 10;
        if (runner_) return runner_->runUntil([&] { return frames() >= want; }, limit);
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::duration<double>(limit), [&] { return samples_.size() / 2 >= want; });
    }
    size_t frames() {
        std::lock_guard g(mu_);
        return samples_.size() / 2;
    }
    // Peak level of the frames from `from` on.
    float peakSince(size_t from) {
        std::lock_guard g(mu_);
        float top = 0;
        for (size_t i = 2 * from; i < samples_.size(); ++i) top = std::max(top, std::fabs(samples_[i]));
        return top;
    }
    std::vector<std::pair<double, size_t>> times() {
        std::lock_guard g(mu_);
        return times_;
    }
    // Blocks whose last frame would have been captured after the block reached us.
    size_t stampedAfterArrival(double rate) {
        std::lock_guard g(mu_);
        size_t n = 0;
        for (size_t i = 0; i < times_.size(); ++i) n += times_[i].first + durations_[i] / rate > arrivals_[i] + 1e-6;
        return n;
    }

private:
    const std::shared_ptr<test::FakeRunner> runner_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<float> samples_;
    std::vector<std::pair<double, size_t>> times_;  // block time, first frame
    std::vector<double> arrivals_, durations_;      // host time of delivery, frames
    double first_ = 0;
    std::function<void(const std::vector<float>&, double)> sink_;
};

// The server removes a module a moment after it acknowledged the request.
bool eventually(const std::function<bool()>& condition) { return test::waitUntil(condition, 10, 0.02); }

// Plays a 1 kHz tone of amplitude 0.5 for one second into the default sink and waits for it.
void playTone(const test::PulseServer& server, double rate) {
    auto wav = server.dir() / "tone.wav";
    test::writeWavFloat(wav, test::stereoTone(1000, 0.5, 1.0, rate), int(rate), 2);
    auto player = server.play(wav);
    ASSERT_TRUE(player->wait(20).has_value());
}

void expectTone(std::span<const float> stereo, double rate, const std::string& what) {
    SCOPED_TRACE(what);
    auto left = test::channelOf(stereo, 0);
    auto extent = test::findTone(left, rate);
    ASSERT_TRUE(extent.found());
    EXPECT_NEAR(extent.seconds(rate), 1.0, 0.05);
    EXPECT_EQ(extent.longestGapMs, 0);
    const size_t margin = size_t(rate * 0.05);
    auto inner = std::span<const float>(left).subspan(extent.begin + margin, extent.end - extent.begin - 2 * margin);
    EXPECT_NEAR(test::toneFrequency(inner, rate), 1000, 10);
    EXPECT_NEAR(test::rmsDb(inner), 20 * std::log10(0.5 / std::sqrt(2.0)), 1.0);
}

TEST(SystemAudioTap, PlayedToneComesOutOfBothEncoders) {
    test::PulseServer server({.format = "float32le"});
    ASSERT_TRUE(server.ok()) << server.log();
    auto tap = SystemAudioTap::make();
    TapRecorder rec(*tap);
    AudioEncoder opus(AudioEncoder::Codec::opus, 128000, 10, false);
    AudioEncoder aac(AudioEncoder::Codec::aac, 128000, 10, true);
    std::vector<std::vector<uint8_t>> opusPackets, aacPackets;
    std::vector<int64_t> opusIndexes, aacIndexes;
    opus.onFrame = [&](std::vector<uint8_t> p, int64_t i, double) {
        opusPackets.push_back(std::move(p));
        opusIndexes.push_back(i);
    };
    aac.onFrame = [&](std::vector<uint8_t> p, int64_t i, double) {
        aacPackets.push_back(std::move(p));
        aacIndexes.push_back(i);
    };
    rec.forward([&](const std::vector<float>& block, double time) {
        opus.appendInterleaved(block, time);
        aac.appendInterleaved(block, time);
    });
    const double before = HostClock::now();
    ASSERT_TRUE(tap->start(false));
    EXPECT_EQ(tap->format(), AudioStreamDescription::float32(48000, 2));
    ASSERT_TRUE(rec.waitFor(0.3, 48000));
    playTone(server, 48000);
    ASSERT_TRUE(rec.waitFor(0.3, 48000));
    tap->stop();
    tap->queue()->sync([] {});
    const size_t frames = rec.frames();
    // Another recording of the same output: once it has 0.1 s more, a tap still running would too.
    ASSERT_GE(server.peak(server.monitorName(), 0.1), 0);
    tap->queue()->sync([] {});
    EXPECT_EQ(rec.frames(), frames) << "blocks after stop()";

    // Time stamps are host-clock capture times that advance with the samples, and no block is
    // younger than the moment it reached us, however slow the machine.
    EXPECT_EQ(rec.stampedAfterArrival(48000), 0u);
    auto times = rec.times();
    ASSERT_GT(times.size(), 10u);
    EXPECT_GT(times.front().first, before - 0.5);
    const double span = times.back().first - times.front().first;
    EXPECT_NEAR(span, double(times.back().second - times.front().second) / 48000, 0.04);

    for (size_t i = 1; i < opusIndexes.size(); ++i) ASSERT_EQ(opusIndexes[i] - opusIndexes[i - 1], 480);
    for (size_t i = 1; i < aacIndexes.size(); ++i) ASSERT_EQ(aacIndexes[i] - aacIndexes[i - 1], 1024);
    auto file = server.dir() / "tap.ogg";
    test::writeOggOpus(file, opusPackets, opus.frameSize());
    expectTone(test::decodeWithFfmpeg(file), 48000, "opus");
    file = server.dir() / "tap.aac";
    test::writeConcatenated(file, aacPackets);
    expectTone(test::decodeWithFfmpeg(file), 48000, "aac");
}

// A 44.1 kHz output: the tap says so, and one resampler brings it to 48 kHz at the same pitch.
TEST(SystemAudioTap, ResamplesA44kOutputTo48k) {
    test::PulseServer server({.rate = 44100, .format = "float32le"});
    ASSERT_TRUE(server.ok()) << server.log();
    auto tap = SystemAudioTap::make();
    TapRecorder rec(*tap);
    std::shared_ptr<Resampler> resampler;
    int made = 0;
    std::vector<float> out;
    rec.forward([&](const std::vector<float>& block, double) {
        if (!resampler) {
            resampler = Resampler::make(tap->format().sampleRate, 48000);
            ++made;
        }
        auto r = resampler->process(block);
        out.insert(out.end(), r.begin(), r.end());
    });
    ASSERT_TRUE(tap->start(false));
    EXPECT_EQ(tap->format().sampleRate, 44100);
    ASSERT_TRUE(rec.waitFor(0.3, 44100));
    playTone(server, 44100);
    ASSERT_TRUE(rec.waitFor(0.3, 44100));
    tap->stop();
    tap->queue()->sync([] {});
    EXPECT_EQ(made, 1);
    EXPECT_NEAR(double(out.size() / 2), double(rec.frames()) * 48000 / 44100, 100);
    expectTone(out, 48000, "resampled");
}

// Blocks come on the sound server's own thread. A tap let go while they flow (its last owner on
// another thread) stops at once: the handler runs no more, whatever it holds, and nothing hangs.
TEST(SystemAudioTap, GoesWhileSoundFlows) {
    test::PulseServer server({.format = "float32le"});
    ASSERT_TRUE(server.ok()) << server.log();
    auto tone = server.playTone({}, 60, 440);
    ASSERT_TRUE(server.waitForStreamOn(server.sinkName()));
    for (bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "muted" : "not muted");
        struct Seen {
            std::mutex mu;
            std::condition_variable cv;
            size_t blocks = 0;
            bool gone = false, afterGone = false, onQueue = false;
        };
        auto seen = std::make_shared<Seen>();
        auto tap = SystemAudioTap::make();
        const std::shared_ptr<Queue> queue = tap->queue();
        tap->onAudio = [seen, queue](std::vector<float>, double) {
            std::lock_guard g(seen->mu);
            seen->afterGone |= seen->gone;
            seen->onQueue |= queue->isCurrent();
            ++seen->blocks;
            seen->cv.notify_all();
        };
        ASSERT_TRUE(tap->start(mute));
        {
            std::unique_lock lk(seen->mu);
            ASSERT_TRUE(seen->cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen->blocks >= 5; }));
        }
        std::thread([owned = std::move(tap)]() mutable { owned.reset(); }).join();
        {
            std::lock_guard g(seen->mu);
            seen->gone = true;
        }
        // Another recording of the same output: once it has 0.1 s, a tap still running would too.
        ASSERT_GE(server.peak(server.monitorName(), 0.1), 0);
        std::lock_guard g(seen->mu);
        EXPECT_FALSE(seen->afterGone);
        EXPECT_FALSE(seen->onQueue);
    }
}

// "Silent Mac": the speakers' own output (the sink's monitor) is silent while the tap still
// hears the tone, also from a stream that starts while tapping; stop() gives the sound back.
TEST(SystemAudioTap, SilentMacSilencesTheSpeakersButNotTheTap) {
    test::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto client = PulseClient::connect(server.address());
    ASSERT_TRUE(client);
    auto speakers = server.monitorName();
    auto tone = server.playTone({}, 60, 440);
    ASSERT_TRUE(server.waitForStreamOn(server.sinkName()));
    ASSERT_GT(server.peak(speakers), 0.3);

    for (bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "muted" : "not muted");
        auto tap = SystemAudioTap::make();
        TapRecorder rec(*tap);
        ASSERT_TRUE(tap->start(mute));
        EXPECT_EQ(tap->mutingLocal(), mute);
        ASSERT_TRUE(rec.waitFor(0.2, 48000));
        const size_t from = rec.frames();
        const double heard = server.peak(speakers);
        if (mute)
            EXPECT_LT(heard, 0.001);
        else
            EXPECT_GT(heard, 0.3);
        EXPECT_GT(rec.peakSince(from), 0.3);

        // A stream that starts now is treated alike: muted, it leaves the speakers too.
        auto late = server.playTone({}, 60, 880);
        const auto sink = client->sinkInfo(server.sinkName());
        ASSERT_TRUE(sink);
        EXPECT_TRUE(test::waitUntil(
            [&] {
                const auto inputs = client->sinkInputs();
                size_t onSpeakers = 0;
                for (const auto& in : inputs) onSpeakers += in.device == sink->index;
                return inputs.size() == 2 && (!mute || onSpeakers == 0);
            },
            20, 0.02));
        if (mute) {
            EXPECT_LT(server.peak(speakers), 0.001);
        }
        tap->stop();
        late.reset();
        EXPECT_GT(server.peak(speakers), 0.3);
        EXPECT_TRUE(eventually([&] {
            for (const auto& sink : client->sinks())
                if (sink.name.find("miravellon") != std::string::npos) return false;
            return true;
        }));
    }
}

// At launch, a private sink left behind by a run that crashed is removed, and its streams go
// back to the speakers.
TEST(SystemAudioTap, RemovesThePrivateSinkOfACrashedRun) {
    test::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto client = PulseClient::connect(server.address());
    ASSERT_TRUE(client);
    test::ChildProcess gone({"true"});
    gone.wait(10);
    const std::string stale = "miravellon_tap_" + std::to_string(gone.pid()) + "_1";
    ASSERT_TRUE(client->loadModule("module-null-sink", "sink_name=" + stale));
    auto tone = server.playTone(stale, 60, 440);
    ASSERT_TRUE(server.waitForStreamOn(stale));
    ASSERT_LT(server.peak(server.monitorName()), 0.001);

    SystemAudioTap::removeLeftovers();
    EXPECT_TRUE(eventually([&] { return !client->sinkInfo(stale); }));
    EXPECT_GT(server.peak(server.monitorName()), 0.3);
}

TEST(SystemAudioTap, FailuresAreTapErrorsAndLeaveNothingBehind) {
    test::ScopedEnvironment env;
    {
        env.set("PULSE_SERVER", "unix:/nonexistent/miravellon/native");
        auto tap = SystemAudioTap::make();
        auto started = tap->start(true);
        ASSERT_FALSE(started) << "started without a sound server";
        EXPECT_EQ(started.error().domain, "SystemAudioTap");
        EXPECT_EQ(started.error().message(), "Could not create the system audio tap (-1)");
        EXPECT_FALSE(tap->running());
        auto output = SystemAudioTap::defaultOutputUID();
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().message(), "No audio output device (-1)");
        tap->stop();
        tap->stop();
    }
    test::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_EQ(SystemAudioTap::defaultOutputUID().value(), server.sinkName());

    // The server goes away while tapping: the owner hears of it once, on the tap's queue. Here
    // the runner runs that queue, on this thread, and its clock stamps the blocks.
    constexpr double kStill = 1e9;  // far from any host clock's reading
    auto runner = test::FakeRunner::make(kStill);
    auto tap = SystemAudioTap::make(runner);
    TapRecorder rec(*tap, runner);
    const auto self = std::this_thread::get_id();
    std::vector<std::string> errors;
    tap->onError = [&](const Error& e) {
        EXPECT_TRUE(tap->queue()->isCurrent());
        EXPECT_EQ(std::this_thread::get_id(), self);
        errors.push_back(e.what());
    };
    ASSERT_TRUE(tap->start(false));
    ASSERT_TRUE(rec.waitFor(0.1, 48000));
    // Time stands still: no block is stamped later, none more than its backlog earlier.
    for (const auto& [time, frame] : rec.times()) {
        EXPECT_LE(time, kStill);
        EXPECT_GT(time, kStill - 10);
    }
    server.stop();
    ASSERT_TRUE(runner->runUntil([&] { return !errors.empty(); }, 20));
    runner->runReady();
    EXPECT_EQ(errors, std::vector<std::string>{"System audio capture stopped (-1)"});
    tap->stop();
}

}  // namespace
}  // namespace mira
