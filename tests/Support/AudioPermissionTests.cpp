#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/PulseServer.h"
#include "Kit/Wait.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Log.h"
#include "Support/AudioPermission.h"

using namespace mira;
using namespace std::chrono_literals;
using test::PulseServer;

namespace {
// A recording made by this process, like the sound capture of a cast; it tracks the loudest
// sample since the last reset.
class Capture {
   public:
    Capture(const std::shared_ptr<PulseClient>& client, const std::string& source) {
        auto stream = client->record(source, {}, [this](const float* s, size_t n, double) {
            if (s) {
                float top = peak_;
                for (size_t i = 0; i < n * 2; ++i) top = std::max(top, std::fabs(s[i]));
                peak_ = top;
            }
            frames_ += n;
        });
        if (stream) stream_ = std::move(stream).value();
    }
    bool ok() const { return stream_ != nullptr; }
    // The loudest sample of the next `seconds` of sound that arrive.
    float listen(double seconds = 0.6) {
        arrive(0.1);  // sound already on its way was played before
        peak_ = 0;
        arrive(seconds);
        return peak_;
    }
    // Waits for a player that is still starting.
    bool hears(double seconds = 15) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
             std::chrono::steady_clock::now() < until;)
            if (listen(0.2) > 0.3f) return true;
        return false;
    }

   private:
    // Waits until `seconds` more of sound have arrived (the server sends it as it plays).
    void arrive(double seconds) {
        const size_t want = frames_ + size_t(seconds * stream_->rate());
        test::waitUntil([&] { return frames_ >= want; }, seconds * 4 + 10);
    }

    std::atomic<float> peak_{0};
    std::atomic<size_t> frames_{0};
    std::shared_ptr<PulseRecordStream> stream_;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Fresh settings, log and sound server for each test (each test runs in its own process).
class SilentMac : public ::testing::Test {
   protected:
    void SetUp() override {
        env.set("XDG_STATE_HOME", (home.path() / "state"));
        Defaults::useFileForTesting(settingsFile());
        ASSERT_TRUE(server.ok()) << server.log();
        auto connected = PulseClient::connect();
        ASSERT_TRUE(connected) << connected.error().message();
        client = std::move(connected).value();
    }
    std::filesystem::path settingsFile() const { return home.path() / "config" / "Miravellon" / "defaults.json"; }
    std::optional<std::string> stored() { return Defaults::standard().string("mutedOutputDeviceUID"); }
    bool speakersMuted() { return client->sinkInfo("speakers")->muted; }
    bool silentSinkExists() { return client->sinkInfo(MacSpeakers::silentSinkName).has_value(); }
    std::string log() { return test::readText(Log::fileURL()); }

    test::ScopedEnvironment env;
    test::TempDir home;
    PulseServer server{{"speakers", 48000, 2, "s16le"}};
    std::shared_ptr<PulseClient> client;
};

constexpr float kHeard = 0.3f, kSilent = 0.01f;  // the test tone peaks at 0.5
}  // namespace

TEST_F(SilentMac, MuteSilencesTheSpeakersWhileTheCaptureKeepsTheSound) {
    auto tone = server.playTone("speakers");
    Capture capture(client, "speakers.monitor");
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.hears());

    MacSpeakers::mute();
    EXPECT_TRUE(speakersMuted());
    EXPECT_EQ(MacSpeakers::isMuted("speakers"), true);
    EXPECT_EQ(stored(), "speakers");
    EXPECT_LT(server.peak("speakers.monitor"), kSilent);  // what the speakers play
    EXPECT_GT(capture.listen(), kHeard);                  // what the cast sends

    MacSpeakers::mute();  // harmless
    EXPECT_EQ(stored(), "speakers");
    EXPECT_EQ(client->sinks().size(), 2u);  // the speakers and one private sink
    EXPECT_EQ(count(log(), "Mac speakers muted (Silent Mac)"), 1u);
    MacSpeakers::restore();
    EXPECT_FALSE(speakersMuted());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(silentSinkExists());
    EXPECT_EQ(client->defaultSinkName(), "speakers");
    EXPECT_GT(server.peak("speakers.monitor"), kHeard);
    EXPECT_GT(capture.listen(), kHeard);
    EXPECT_EQ(count(log(), "Mac speakers restored"), 1u);

    MacSpeakers::restore();  // nothing left to do
    EXPECT_EQ(count(log(), "Mac speakers restored"), 1u);
}

TEST_F(SilentMac, ASinkTheUserMutedStaysMuted) {
    ASSERT_TRUE(client->setSinkMute("speakers", true));
    MacSpeakers::mute();
    EXPECT_FALSE(stored());
    EXPECT_FALSE(silentSinkExists());
    MacSpeakers::restore();
    EXPECT_TRUE(speakersMuted());
    EXPECT_EQ(log().find("Mac speakers"), std::string::npos);
}

// Runs only inside the crash test: mutes, says so, then waits to be killed.
TEST(SilentMacChild, DISABLED_MuteThenHang) {
    MacSpeakers::mute();
    std::printf("%s\n", Defaults::standard().string("mutedOutputDeviceUID").value_or("not muted").c_str());
    std::fflush(stdout);
    test::hangUntilKilled();
}

TEST_F(SilentMac, TheNextStartsRestoreRepairsAKilledRun) {
    auto tone = server.playTone("speakers");
    ASSERT_TRUE(Capture(client, "speakers.monitor").hears());
    auto out = home.path() / "child.out";
    {
        test::ChildProcess child(test::selfTestArgv("SilentMacChild.DISABLED_MuteThenHang"),
                                 {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                  {"XDG_STATE_HOME", (home.path() / "state").string()}},
                                 out);
        ASSERT_TRUE(test::waitForText(out, "speakers\n", 60)) << test::readText(out);
        child.signal(SIGKILL);
        child.wait(10);
    }
    Defaults::useFileForTesting(settingsFile());  // reread what the killed run wrote
    EXPECT_EQ(stored(), "speakers");
    EXPECT_TRUE(speakersMuted());
    EXPECT_LT(server.peak("speakers.monitor"), kSilent);

    MacSpeakers::restore();
    EXPECT_FALSE(stored());
    EXPECT_FALSE(speakersMuted());
    EXPECT_FALSE(silentSinkExists());
    EXPECT_GT(server.peak("speakers.monitor"), kHeard);  // the sound is back on the speakers
}

TEST_F(SilentMac, RestoreForgetsADeviceThatIsGone) {
    ASSERT_TRUE(server.addNullSink("headphones"));
    ASSERT_TRUE(client->setDefaultSink("headphones"));
    MacSpeakers::mute();
    EXPECT_EQ(stored(), "headphones");
    // The default changes and the muted device disappears before restore.
    ASSERT_TRUE(client->setDefaultSink("speakers"));
    ASSERT_TRUE(client->unloadModule(client->sinkInfo("headphones")->ownerModule));

    MacSpeakers::restore();
    EXPECT_FALSE(stored());
    EXPECT_FALSE(silentSinkExists());
    EXPECT_FALSE(speakersMuted());
    EXPECT_EQ(log().find("Mac speakers restored"), std::string::npos);
}

TEST_F(SilentMac, WithoutASoundServerNothingIsGrantedOrMuted) {
    EXPECT_EQ(AudioCapturePermission::status(), AudioCapturePermission::Status::granted);
    std::atomic<bool> called{false};
    auto held = std::make_shared<int>(0);  // shows whether the completion was kept for later
    EXPECT_FALSE(AudioCapturePermission::request([&called, held](bool) { called = true; }));
    EXPECT_EQ(held.use_count(), 1) << "a completion kept could still be called";

    server.stop();
    EXPECT_EQ(AudioCapturePermission::status(), AudioCapturePermission::Status::undetermined);
    MacSpeakers::mute();
    EXPECT_FALSE(stored());
    EXPECT_FALSE(MacSpeakers::isMuted("speakers"));
    EXPECT_FALSE(called);
}
