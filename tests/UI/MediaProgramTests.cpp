// The real program driven as a person would under a private X server with a window manager:
// a video handed over by a second start and played on the fake media TV with the keyboard and
// the mouse, a TV added by its address, a SIGTERM during a cast with sound, and the start-up time.
// What the window shows is read from screenshots: the slider's fill and the buttons' colours.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Kit/FakeMediaTV.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/FakeTV.h"
#include "Kit/PulseServer.h"
#include "UI/ProgramDesktop.h"

namespace mira {
namespace {

using test::ChildProcess;
using test::Desktop;
using test::FakeInfoPage;
using test::FakeMediaTV;
using test::FakeMirrorTV;
using test::program;
using test::PulseServer;
using test::readText;
using test::runProgram;
using test::TempDir;
using test::waitFor;
using test::waitForText;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where a window's inside is on the screen.
Rect geometry(const Desktop& desktop, const std::string& window) {
    std::string out;
    runProgram({"xwininfo", "-id", window}, desktop.env(), &out, 10);
    auto field = [&](const std::string& name) {
        auto at = out.find(name + ":");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + name.size() + 1);
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// What a person sees of the window, taken from the screen; kept as a PNG in `folder`, and in
// $MIRA_SHOTS too when that names a folder (for looking at by hand).
QImage windowShot(const Desktop& desktop, const std::string& window, const fs::path& folder, const std::string& name) {
    const fs::path file = folder / (name + ".png");
    QImage shot;
    // A window that changed its size while the screen was taken is taken again.
    for (int tries = 0; tries < 5; ++tries) {
        const Rect before = geometry(desktop, window);
        std::string out;
        runProgram({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", desktop.env().at("DISPLAY"), "-frames:v", "1",
                    file.string()},
                   desktop.env(), &out, 30);
        const Rect after = geometry(desktop, window);
        QImage screen = QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
        shot = screen.copy(after.x, after.y, after.width, after.height);
        if (before.width == after.width && before.height == after.height && before.y == after.y) break;
    }
    if (const char* keep = std::getenv("MIRA_SHOTS")) shot.save(QString(keep) + "/" + QString::fromStdString(name) + ".png");
    return shot;
}

bool near(QRgb c, QColor want, int tolerance) {
    return std::abs(qRed(c) - want.red()) <= tolerance && std::abs(qGreen(c) - want.green()) <= tolerance &&
           std::abs(qBlue(c) - want.blue()) <= tolerance;
}

// The program's accent colour, in which its links and its play/pause button are drawn.
const QColor accent = QColor::fromRgbF(0.31f, 0.36f, 0.96f);
// Its green, of the note that a file plays as it is.
const QColor success(52, 199, 89);

// The boxes around the pixels of one colour, one for each band of rows that has them.
std::vector<Rect> colourBands(const QImage& image, QColor colour, int top = 0, int bottom = INT_MAX) {
    std::vector<Rect> bands;
    bool open = false;
    for (int y = std::max(0, top); y < std::min(bottom, image.height()); ++y) {
        int x0 = INT_MAX, x1 = -1;
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixel(x, y), colour, 8)) x0 = std::min(x0, x), x1 = std::max(x1, x);
        if (x1 < 0) {
            open = false;
            continue;
        }
        if (!open) bands.push_back({x0, y, x1 - x0 + 1, 1});
        Rect& b = bands.back();
        const int right = std::max(b.x + b.width, x1 + 1);
        b.x = std::min(b.x, x0);
        b.width = right - b.x;
        b.height = y - b.y + 1;
        open = true;
    }
    return bands;
}

// The widest (or tallest) of those bands; empty when there is none.
Rect widest(const std::vector<Rect>& bands, bool byHeight = false) {
    Rect best;
    for (const auto& b : bands)
        if ((byHeight ? b.height > best.height : b.width > best.width)) best = b;
    return best;
}

// A slider's filled part as drawn: the longest run of one strong colour along a row (the
// gradients of the tiles and buttons change colour from pixel to pixel).
struct Fill {
    int y = -1, left = 0, right = 0;  // right: the first pixel after the fill
    int length() const { return right - left; }
};
Fill sliderFill(const QImage& image) {
    Fill best;
    for (int y = 0; y < image.height(); ++y) {
        int x = 0;
        while (x < image.width()) {
            const QRgb c = image.pixel(x, y);
            int end = x + 1;
            while (end < image.width() && image.pixel(end, y) == c) ++end;
            const int strength = std::max({qRed(c), qGreen(c), qBlue(c)}) - std::min({qRed(c), qGreen(c), qBlue(c)});
            if (strength >= 80 && end - x > best.length()) best = {y, x, end};
            x = end;
        }
    }
    return best;
}

// Without --sync, which waits for ever when the pointer is there already; the X server keeps
// the move before the click.
void click(const Desktop& desktop, const std::string& window, int x, int y) {
    const Rect g = geometry(desktop, window);
    runProgram({"xdotool", "mousemove", std::to_string(g.x + x), std::to_string(g.y + y), "click", "1"},
               desktop.env(), nullptr, 20);
}

// A short H.264 video in MP4, as a camera or a phone makes one.
fs::path makeMovie(const fs::path& folder) {
    fs::path movie = folder / "movie.mp4";
    int status = runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=10:duration=6", "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p", movie.string()},
                            nullptr, 120);
    return status == 0 ? movie : fs::path{};
}

// One value of the program's settings file; null when it is missing or unreadable.
nlohmann::json setting(const Desktop& desktop, const std::string& key) {
    auto all = nlohmann::json::parse(desktop.settings(), nullptr, false);
    return all.is_object() && all.contains(key) ? all[key] : nlohmann::json();
}

size_t count(const std::vector<std::string>& events, const std::string& type) {
    return size_t(std::count(events.begin(), events.end(), type));
}

TEST(MediaProgramAlone, AVideoHandedOverIsPlayedPausedAndSoughtFromTheWindow) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    TempDir files;
    const fs::path movie = makeMovie(files.path());
    ASSERT_FALSE(movie.empty());
    FakeMediaTV tv;
    const std::string host = tv.endpoint().host;
    FakeInfoPage info(host, FakeInfoPage::body("00112233-4455-6677-8899-AABBCCDDEEFF", "Den TV"));
    desktop.writeSettings({{"onboarded", true}, {"manualTVs", {host}}, {"device", "ip:" + host}});
    auto app = desktop.start();
    const std::string window = desktop.mainWindow();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());
    ASSERT_TRUE(waitFor([&] { return info.requests() > 0; }, 20));
    const int idleHeight = geometry(desktop, window).height;

    // A second start hands the file over and ends; the running one shows it in video mode.
    std::string out;
    ASSERT_EQ(runProgram({program.string(), movie.string()}, desktop.env(), &out, 30), 0) << out;
    ASSERT_TRUE(waitFor([&] { return setting(desktop, "mode") == "media"; }, 20))
        << desktop.settings();
    EXPECT_TRUE(app->running());
    // Once the file is probed the chooser says in green that it plays in its original quality.
    ASSERT_TRUE(waitFor(
        [&] {
            const QImage ready = windowShot(desktop, window, files.path(), "video-ready");
            return ready.height() != idleHeight && !colourBands(ready, success, ready.height() / 3).empty();
        },
        30))
        << readText(desktop.log());

    // Return casts it: the TV loads that file from the program's own server and plays it.
    ASSERT_TRUE(pressUntilTheTVHears(desktop, window, "Return", tv)) << readText(desktop.log());
    ASSERT_TRUE(tv.waitForEvent("PLAYING sent", 60)) << readText(desktop.log());
    auto loads = tv.payloads("LOAD");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_NE(loads[0].dump().find("movie"), std::string::npos) << loads[0].dump();
    auto fetches = tv.fetches();
    ASSERT_FALSE(fetches.empty());
    EXPECT_TRUE(fetches[0].error.empty()) << fetches[0].error;
    EXPECT_GE(fetches[0].status, 200);
    EXPECT_LT(fetches[0].status, 300);
    EXPECT_FALSE(fetches[0].body.empty());

    // The now-playing card: the slider has a fill and the accent-coloured pause button sits below it.
    QImage playing;
    Fill fill;
    ASSERT_TRUE(waitFor(
        [&] {
            playing = windowShot(desktop, window, files.path(), "video-playing");
            fill = sliderFill(playing);
            return fill.y > 0 && fill.left > 20 && fill.left < 50 &&
                   widest(colourBands(playing, accent, fill.y + 8, fill.y + 90), true).height >= 10;
        },
        30))
        << readText(desktop.log());
    const Rect pause = widest(colourBands(playing, accent, fill.y + 8, fill.y + 90), true);
    // Where the track starts, and how long it is: the card's width inside its padding.
    const int trackLeft = fill.left;
    const int trackLength = playing.width() - 2 * trackLeft;

    click(desktop, window, pause.x + pause.width / 2, pause.y + pause.height / 2);
    ASSERT_TRUE(tv.waitForEvent("PAUSE", 20)) << readText(desktop.log());

    // The TV's reported position moves the slider: paused three quarters in.
    tv.sendPlayerState("PAUSED", 45.0);
    ASSERT_TRUE(waitFor(
        [&] {
            fill = sliderFill(windowShot(desktop, window, files.path(), "video-paused"));
            return fill.y > 0 && fill.left == trackLeft && std::abs(double(fill.length()) / trackLength - 0.75) < 0.06;
        },
        20))
        << "fill " << fill.left << ".." << fill.right << " of a track of " << trackLength << " from " << trackLeft;

    // A drag of the handle a third of the track to the left, released: exactly one SEEK there.
    const int handleX = fill.right + 4;
    const int dragBy = trackLength / 3;
    const Rect g = geometry(desktop, window);
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return runProgram(args, desktop.env(), nullptr, 20);
    };
    ASSERT_EQ(xdo({"mousemove", std::to_string(g.x + handleX), std::to_string(g.y + fill.y)}), 0);
    ASSERT_EQ(xdo({"mousedown", "1"}), 0);
    for (int step = 1; step <= 6; ++step)
        ASSERT_EQ(xdo({"mousemove", std::to_string(g.x + handleX - dragBy * step / 6), std::to_string(g.y + fill.y)}),
                  0);
    EXPECT_EQ(count(tv.events(), "SEEK"), 0u) << "a drag does not talk to the TV";
    ASSERT_EQ(xdo({"mouseup", "1"}), 0);
    ASSERT_TRUE(tv.waitForCount("SEEK", 1, 20)) << readText(desktop.log());
    const double sought = tv.payloads("SEEK").front().value("currentTime", -1.0);
    EXPECT_NEAR(sought, 45.0 - 60.0 / 3, 4.0);

    // The button now says play; its press reaches the TV after anything the release sent.
    click(desktop, window, pause.x + pause.width / 2, pause.y + pause.height / 2);
    ASSERT_TRUE(tv.waitForEvent("PLAY", 20)) << readText(desktop.log());
    EXPECT_EQ(count(tv.events(), "SEEK"), 1u);

    ASSERT_EQ(desktop.keys(window, "ctrl+shift+k"), 0);
    EXPECT_TRUE(tv.waitForEvent("STOP", 20)) << readText(desktop.log());
    ASSERT_EQ(desktop.keys(window, "ctrl+q"), 0);
    EXPECT_EQ(app->wait(20), 0) << readText(desktop.log());
}

// An address on this machine's loopback that nothing answers on (held, so no other test takes it).
struct SilentAddress {
    test::LoopbackBinding binding = test::bindLoopback({8008, 8009}, SOCK_STREAM);
    ~SilentAddress() {
        for (int fd : binding.fds) ::close(fd);
    }
};

TEST(MediaProgramAlone, ATVAddedByItsAddressThroughTheWindowsDialog) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    TempDir files;
    // A TV remembered from before that is switched off: the list stays empty and offers the link.
    SilentAddress off, nothing;
    FakeInfoPage webServer("", "<html><body>It works!</body></html>");
    FakeInfoPage tvPage("", FakeInfoPage::body("00112233-4455-6677-8899-AABBCCDDEE01", "Hall TV"));
    const auto remembered = nlohmann::json::array({off.binding.host});
    desktop.writeSettings({{"onboarded", true}, {"manualTVs", remembered}});
    auto app = desktop.start();
    const std::string window = desktop.mainWindow();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());

    auto manualTVs = [&] { return setting(desktop, "manualTVs"); };
    auto add = [&](const std::string& address, const std::string& shot) {
        // "Add TV by IP Address…" is the accent-coloured link in the empty list.
        QImage idle = windowShot(desktop, window, files.path(), shot);
        Rect link = widest(colourBands(idle, accent, 0, idle.height() / 2));
        if (link.width < 40 || link.height > 20) return false;
        std::string dialog;
        for (int tries = 0; tries < 3 && dialog.empty(); ++tries) {
            click(desktop, window, link.x + link.width / 2, link.y + link.height / 2);
            dialog = desktop.mainWindow(10, "^Add a TV by IP Address$");
        }
        if (dialog.empty()) return false;
        runProgram({"xdotool", "windowactivate", "--sync", dialog, "type", "--delay", "30", address}, desktop.env(),
                   nullptr, 30);
        runProgram({"xdotool", "windowactivate", "--sync", dialog, "key", "Return"}, desktop.env(), nullptr, 20);
        return true;
    };

    struct Case {
        const char* what;
        std::string address;
    } notTVs[] = {{"nothing listening", nothing.binding.host}, {"a web server that is no TV", webServer.host()}};
    for (const auto& c : notTVs) {
        ASSERT_TRUE(add(c.address, "add-tv")) << c.what;
        EXPECT_TRUE(waitForText(desktop.log(),
                                "No Chromecast-enabled TV answered at " + c.address +
                                    ". Check the address and that the TV is on.",
                                20))
            << c.what << "\n"
            << readText(desktop.log());
        EXPECT_EQ(manualTVs(), remembered) << c.what;
        EXPECT_TRUE(setting(desktop, "device").is_null()) << c.what;
        EXPECT_TRUE(app->running());
    }
    windowShot(desktop, window, files.path(), "not-a-tv");

    // The real TV is listed and selected, and remembered for later starts.
    ASSERT_TRUE(add(tvPage.host(), "add-tv"));
    EXPECT_TRUE(waitFor([&] { return manualTVs() == nlohmann::json::array({off.binding.host, tvPage.host()}); }, 20))
        << desktop.settings();
    EXPECT_TRUE(waitFor([&] { return setting(desktop, "device") == "ip:" + tvPage.host(); }, 20)) << desktop.settings();
    windowShot(desktop, window, files.path(), "tv-added");
    ASSERT_EQ(desktop.keys(window, "ctrl+q"), 0);
    EXPECT_EQ(app->wait(20), 0) << readText(desktop.log());
}

std::string pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    runProgram(argv, &out, 20);
    return out;
}

TEST(MediaProgramAlone, SigtermDuringACastWithSoundGivesTheSpeakersBack) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    auto tone = pulse.playTone();
    ASSERT_TRUE(waitFor([&] { return !pactl({"list", "short", "sink-inputs"}).empty(); }, 20));
    const std::string modulesBefore = pactl({"list", "short", "modules"});
    const std::string sinksBefore = pactl({"list", "short", "sinks"});

    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    desktop.setEnv("PULSE_SERVER", pulse.address());
    FakeMirrorTV tv;
    FakeInfoPage info(tv.host(), FakeInfoPage::body("00112233-4455-6677-8899-AABBCCDDEE02", "Den TV"));
    desktop.writeSettings({{"onboarded", true},
                           {"manualTVs", {tv.host()}},
                           {"device", "ip:" + tv.host()},
                           {"audio", true},
                           {"silentMac", true},
                           {"quality", 2}});
    auto app = desktop.start();
    const std::string window = desktop.mainWindow();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());
    ASSERT_TRUE(waitFor([&] { return info.requests() > 0; }, 20));

    ASSERT_TRUE(pressUntilTheTVHears(desktop, window, "ctrl+shift+k", tv)) << readText(desktop.log());
    ASSERT_TRUE(tv.waitForEvent("OFFER", 30)) << readText(desktop.log());
    ASSERT_TRUE(waitFor([&] { return !tv.audioFrames().empty(); }, 30)) << readText(desktop.log());
    // Silent: what plays is moved off the speakers to an output of the program's own.
    const std::string sinkIndex = sinksBefore.substr(0, sinksBefore.find('\t'));
    auto onTheSpeakers = [&] {
        return pactl({"list", "short", "sink-inputs"}).find("\t" + sinkIndex + "\t") != std::string::npos;
    };
    ASSERT_TRUE(waitFor([&] { return !onTheSpeakers(); }, 20)) << pactl({"list", "short", "sink-inputs"});
    EXPECT_NE(pactl({"list", "short", "sinks"}), sinksBefore);

    const auto asked = Clock::now();
    app->signal(SIGTERM);
    auto status = app->wait(20);
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    std::printf("SIGTERM during a cast with sound: the program ended %.2f s later\n", took);
    ASSERT_EQ(status, 0) << readText(desktop.log());
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(count(tv.events(), "STOP"), 1u);

    // Given back: unmuted, the default again, the playing stream on it, nothing of ours left.
    EXPECT_NE(pactl({"get-sink-mute", pulse.sinkName()}).find("no"), std::string::npos);
    EXPECT_EQ(pactl({"get-default-sink"}), pulse.sinkName() + "\n");
    EXPECT_EQ(pactl({"list", "short", "modules"}), modulesBefore);
    EXPECT_EQ(pactl({"list", "short", "sinks"}), sinksBefore);
    EXPECT_TRUE(onTheSpeakers()) << pactl({"list", "short", "sink-inputs"}) << sinksBefore;
    EXPECT_EQ(desktop.settings().find("mutedOutputDeviceUID"), std::string::npos) << desktop.settings();
}

TEST(MediaProgramAlone, TheMainWindowIsOnScreenSoonAfterLaunch) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    desktop.writeSettings({{"onboarded", true}});
    const auto spawned = Clock::now();
    auto app = desktop.start();
    const std::string window = desktop.mainWindow(10);
    const double took = std::chrono::duration<double>(Clock::now() - spawned).count();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());
    // The speed target lives in the start-up benchmark; this only catches a window that never comes.
    std::printf("The main window was on screen %.0f ms after the launch\n", took * 1000);
    EXPECT_LT(took, 10.0);
}

}  // namespace
}  // namespace mira
