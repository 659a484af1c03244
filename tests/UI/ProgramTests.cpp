// The real program as a person starts it, under a private X server with a window manager:
// the window comes up, a later start hands over its file and ends, the keyboard starts and
// stops a cast to the fake TV, and a SIGTERM during a cast stops it and ends the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "Kit/ChildProcess.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/FakeTV.h"
#include "Kit/Xvfb.h"
#include "UI/ProgramDesktop.h"

namespace mira {
namespace {

using test::ChildProcess;
using test::readText;
using test::runProgram;
using test::TempDir;
using test::Desktop;
using test::pressUntilTheTVHears;
using test::program;
using test::waitFor;
namespace fs = std::filesystem;

TEST(DesktopProgramAlone, WindowAtStartALaterStartHandsOverAndTheCloseWithoutATrayQuits) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    desktop.writeSettings({{"onboarded", true}});
    auto app = desktop.start();
    std::string window = desktop.mainWindow();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());

    TempDir files;
    fs::path movie = files.path() / "movie.mp4";
    std::ofstream(movie) << "not really a film";
    std::string out;
    EXPECT_EQ(runProgram({program.string(), movie.string()}, desktop.env(), &out, 30), 0);
    EXPECT_TRUE(waitFor([&] { return desktop.settings().find("\"media\"") != std::string::npos; }, 20))
        << desktop.settings();
    EXPECT_TRUE(app->running());

    // No tray on this desktop: closing the window ends the program.
    EXPECT_EQ(desktop.keys(window, "ctrl+w"), 0);
    EXPECT_EQ(app->wait(20), 0) << readText(desktop.log());
}

TEST(DesktopProgramAlone, KeyboardCastAndSigtermDuringACast) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    test::RememberedTV remembered(desktop);
    auto& tv = remembered.tv;
    auto& info = remembered.info;
    auto app = desktop.start();
    std::string window = desktop.mainWindow();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());
    // The remembered TV answers its probe and is listed (and selected) before a start can work.
    ASSERT_TRUE(waitFor([&] { return info.requests() > 0; }, 20));

    ASSERT_TRUE(pressUntilTheTVHears(desktop, window, "ctrl+shift+k", tv)) << readText(desktop.log());
    ASSERT_TRUE(tv.waitForEvent("OFFER", 30)) << readText(desktop.log());
    ASSERT_TRUE(tv.waitForVideoFrames(10, 30)) << readText(desktop.log());
    ASSERT_EQ(desktop.keys(window, "ctrl+shift+k"), 0);
    ASSERT_TRUE(tv.waitForEvent("STOP", 20)) << readText(desktop.log());
    std::string decoded;
    EXPECT_EQ(runProgram({"ffmpeg", "-v", "error", "-f", "h264", "-i", remembered.h264File.string(), "-f", "null", "-"},
                         &decoded, 60),
              0)
        << decoded;

    // A second cast, ended by SIGTERM: STOP again, and the program ends cleanly.
    size_t stops = 0;
    for (const auto& e : tv.events()) stops += e == "STOP";
    size_t offers = 0;
    for (const auto& e : tv.events()) offers += e == "OFFER";
    const size_t frames = tv.videoFrames().size();
    ASSERT_EQ(desktop.keys(window, "ctrl+shift+k"), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            size_t n = 0;
            for (const auto& e : tv.events()) n += e == "OFFER";
            return n > offers;
        },
        30));
    // Streaming again before the signal comes.
    ASSERT_TRUE(tv.waitForVideoFrames(frames + 10, 30)) << readText(desktop.log());
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(10), 0) << readText(desktop.log());
    size_t stopsAfter = 0;
    for (const auto& e : tv.events()) stopsAfter += e == "STOP";
    EXPECT_EQ(stopsAfter, stops + 1);
}

}  // namespace
}  // namespace mira
