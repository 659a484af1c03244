// What the program does for the whole process when it starts, before any mode runs: SIGPIPE is
// ignored, and the caster gives back the sound that a killed run left silenced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Kit/ChildProcess.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/PulseServer.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Runtime/Defaults.h"

namespace mira {
namespace {

using test::ChildProcess;
using test::TempDir;

const std::string kProgram = std::string(MIRA_BINARY_DIR) + "/miravellon";

TEST(ProgramStart, AClosedOutputFailsTheWriteInsteadOfKillingTheProgram) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);  // nobody reads: the usage line's write meets a closed pipe
    ChildProcess program({kProgram, "--cli"}, {}, out[1]);
    ::close(out[1]);
    EXPECT_EQ(program.wait(30), 2);  // the usage error, not 128 + SIGPIPE
}

TEST(ProgramStart, TheCasterGivesBackTheSoundOfAKilledRun) {
    TempDir home{"mira-start-"};
    test::PulseServer server{{"speakers", 48000, 2, "s16le"}};
    ASSERT_TRUE(server.ok()) << server.log();
    auto client = PulseClient::connect(server.address());
    ASSERT_TRUE(client);

    // What a cast killed while it silenced the speakers leaves: the tap's private output with a
    // stream still playing on it, and the speakers muted with the settings saying so.
    ChildProcess gone({"true"});
    gone.wait(10);
    const std::string stale = "miravellon_tap_" + std::to_string(gone.pid()) + "_1";
    ASSERT_TRUE(client->loadModule("module-null-sink", "sink_name=" + stale));
    auto tone = server.playTone(stale, 60, 440);
    ASSERT_TRUE(client->setSinkMute("speakers", true));
    const auto settings = home.path() / "config" / "Miravellon" / "defaults.json";
    ASSERT_TRUE(Defaults(settings).set("mutedOutputDeviceUID", "speakers"));
    ASSERT_TRUE(server.waitForStreamOn(stale));
    ASSERT_LT(server.peak(server.monitorName()), 0.001);

    // A caster that sends no sound at all still puts it back first.
    test::FakeMirrorTV tv;
    auto out = home.path() / "caster.out";
    ChildProcess caster({kProgram, "--cli", "--host", tv.host(), "--test-pattern", "--seconds", "1"},
                        {{"HOME", home.path().string()},
                         {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                         {"XDG_STATE_HOME", (home.path() / "state").string()}},
                        out);
    EXPECT_EQ(caster.wait(60), 0) << test::readText(out);
    std::string log = test::readText(out);
    EXPECT_NE(log.find("Mac speakers restored"), std::string::npos) << log;
    EXPECT_NE(log.find("Removed the audio tap sink of an earlier run"), std::string::npos) << log;
    EXPECT_FALSE(client->sinkInfo(stale));
    EXPECT_EQ(client->sinkInfo("speakers")->muted, false);
    EXPECT_FALSE(Defaults(settings).contains("mutedOutputDeviceUID"));
    EXPECT_GT(server.peak(server.monitorName()), 0.3);  // the stream plays on the speakers again
}

}  // namespace
}  // namespace mira
