// The whole cast from a Wayland desktop: the caster asks the portal for the screen, takes the
// picture from PipeWire, and the fake TV's recording decodes to the screen's colours.
#include <gtest/gtest.h>

#include <algorithm>

#include "Kit/ChildProcess.h"
#include "Kit/DecodedPicture.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/PulseServer.h"
#include "Kit/WaylandDesktop.h"
#include "Media/AudioSignal.h"

using namespace mira;
using namespace mira::test;

TEST(CastFromWayland, SharedScreenReachesTheTVWithItsColours) {
    SharedScreen shared;
    if (!shared.skipped().empty()) GTEST_SKIP() << shared.skipped();
    ASSERT_TRUE(shared.start(1280, 720, 0xD02020, 0x2040D0));
    TempDir dir;
    FakeMirrorTV::Options o;
    o.h264File = dir.path() / "received.h264";
    FakeMirrorTV tv(o);
    auto env = shared.desktop.environment();
    env["XDG_STATE_HOME"] = (dir.path() / "state").string();
    auto out = dir.path() / "stdout.txt";
    {
        ChildProcess caster({std::string(MIRA_BINARY_DIR) + "/miravellon", "--cli", "--host", tv.host(), "--seconds",
                             "4", "--fps", "30", "--height", "720", "--no-audio"},
                            env, out);
        auto status = caster.wait(60);
        ASSERT_TRUE(status) << readText(out);
        EXPECT_EQ(*status, 0) << readText(out);
    }
    std::string log = readText(out);
    EXPECT_NE(log.find("Streaming 1280x720 @30fps"), std::string::npos) << log;
    ASSERT_GE(tv.videoFrames().size(), 3u) << log;
    auto rgb = decodedPicture(o.h264File, dir.path(), 1280, 720);
    ASSERT_FALSE(rgb.empty());
    EXPECT_TRUE(nearColour(pixelAt(rgb, 1280, 320, 360), 0xD02020));
    EXPECT_TRUE(nearColour(pixelAt(rgb, 1280, 960, 360), 0x2040D0));
    // The portal handed out its stream, and the session was closed at the end.
    auto calls = shared.portal->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "OpenPipeWireRemote"), calls.end());
    EXPECT_EQ(calls.back(), "Close");
}

// The sound of a Wayland desktop comes from PipeWire's PulseAudio server: the tone reaches the
// TV whether the speakers are silent while casting or not, and they play again afterwards.
TEST(CastFromWayland, ToneThroughPipeWiresPulseServerReachesTheTV) {
    SharedScreen shared(true);
    if (!shared.skipped().empty()) GTEST_SKIP() << shared.skipped();
    ASSERT_TRUE(shared.start(1280, 720, 0x3060A0, 0x3060A0));
    PulseServer::Options po;
    po.existingServer = shared.desktop.environment().at("PULSE_SERVER");
    PulseServer pulse(po);
    ASSERT_TRUE(pulse.ok()) << shared.desktop.logs();
    auto tone = pulse.playTone({}, 60, 440);
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "speakers on");
        TempDir dir;
        FakeMirrorTV tv;
        auto env = shared.desktop.environment();
        env["XDG_STATE_HOME"] = (dir.path() / "state").string();
        auto out = dir.path() / "stdout.txt";
        std::vector<std::string> argv{std::string(MIRA_BINARY_DIR) + "/miravellon", "--cli", "--host", tv.host(),
                                      "--seconds", "4", "--fps", "30", "--height", "720"};
        if (!silent) argv.push_back("--no-mute");
        {
            ChildProcess caster(argv, env, out);
            // In silent mode the speakers (the sink's monitor) are quiet while casting. (A second
            // recording of the monitor the cast records would disturb the cast's sound on
            // PipeWire, so the speakers-on case listens only afterwards.)
            if (silent) {
                ASSERT_TRUE(tv.waitForVideoFrames(3, 30)) << readText(out);
                EXPECT_LT(pulse.peak(pulse.monitorName(), 0.5), 0.01);
            }
            auto status = caster.wait(60);
            ASSERT_TRUE(status) << readText(out);
            EXPECT_EQ(*status, 0) << readText(out);
        }
        EXPECT_GT(pulse.peak(pulse.monitorName(), 0.5), 0.1) << "the speakers stayed silent";
        std::vector<std::vector<uint8_t>> packets;
        for (const auto& f : tv.audioFrames()) packets.emplace_back(f.data.begin(), f.data.end());
        ASSERT_GT(packets.size(), 50u) << readText(out);
        auto file = dir.path() / "sound.ogg";
        writeOggOpus(file, packets, 480);
        std::vector<float> left = channelOf(decodeWithFfmpeg(file), 0);
        ASSERT_GT(left.size(), 48000u);
        std::span<const float> steady(left.data() + 24000, left.size() - 24000);
        // PipeWire without real-time priority drops a block now and then on a busy machine; each
        // drop bends the pitch of the span around it, so the pitch is the median of 0.1 s spans.
        std::vector<double> pitches;
        for (size_t at = 0; at + 4800 <= steady.size(); at += 4800)
            pitches.push_back(toneFrequency(steady.subspan(at, 4800), 48000));
        ASSERT_GT(pitches.size(), 10u);
        std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
        EXPECT_NEAR(pitches[pitches.size() / 2], 440, 4.4);
        EXPECT_GT(rmsDb(steady), -40);
    }
}
