// The whole cast from a Wayland desktop: the caster asks the portal for the screen, takes the
// picture from PipeWire, and the fake TV's recording decodes to the screen's colours.
#include <gtest/gtest.h>

#include <algorithm>

#include "Kit/ChildProcess.h"
#include "Kit/DecodedPicture.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/WaylandDesktop.h"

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
