// The real program's tray on a desktop whose tray speaks StatusNotifierItem: a fake watcher on
// a private session bus, and the calls a desktop's panel makes on the item and its menu.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Kit/ChildProcess.h"
#include "Kit/PrivateBus.h"
#include "Kit/TrayHost.h"
#include "UI/ProgramDesktop.h"

namespace mira {
namespace {

using test::Desktop;
using test::FakeDBusService;
using test::pressUntilTheTVHears;
using test::readText;
using test::runProgram;
using test::TempDir;
using test::TrayHost;
using test::waitFor;

constexpr const char* panelTitle = "^Miravellon Panel$";

// A desktop with a private session bus whose StatusNotifier watcher says whether a tray host
// (the desktop's panel) is there.
class TrayDesktop : public Desktop {
public:
    explicit TrayDesktop(bool hostRegistered = true)
        : watcher_(bus_.address(), "org.kde.StatusNotifierWatcher",
                   [](const auto&) { return FakeDBusService::Answer{}; },
                   {"org.kde.StatusNotifierWatcher",
                    {{"IsStatusNotifierHostRegistered", hostRegistered},
                     {"ProtocolVersion", int32_t{0}},
                     {"RegisteredStatusNotifierItems", std::string()}}}) {
        setEnv("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }
    const std::string& busAddress() const { return bus_.address(); }

    // The bus name the program's item registered with the watcher; empty when none did in time.
    std::string registeredItem(double seconds = 30) const {
        std::string item;
        waitFor(
            [&] {
                for (const auto& c : watcher_.calls())
                    if (c.member == "RegisterStatusNotifierItem" && !c.strings.empty()) item = c.strings[0];
                return !item.empty();
            },
            seconds);
        return item;
    }
    // Whether a window of this title is on screen now.
    bool shown(const std::string& title) const {
        std::string out;
        runProgram({"xdotool", "search", "--onlyvisible", "--name", title}, env(), &out, 10);
        return !out.empty();
    }
    bool gone(const std::string& title, double seconds = 20) const {
        return waitFor([&] { return !shown(title); }, seconds);
    }
    // The whole screen, for a person to look at, when MIRA_SHOTS names a folder.
    void shot(const std::string& name) const {
        const char* folder = std::getenv("MIRA_SHOTS");
        if (!folder) return;
        std::string out;
        runProgram({"ffmpeg", "-y", "-v", "error", "-f", "x11grab", "-i", env().at("DISPLAY"), "-frames:v", "1",
                    std::string(folder) + "/" + name + ".png"},
                   env(), &out, 30);
    }

private:
    TempDir busDir_{"mira-bus-"};
    test::PrivateBus bus_{busDir_.path(), "session"};
    FakeDBusService watcher_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry geometry(const Desktop& desktop, const std::string& window) {
    std::string out;
    runProgram({"xdotool", "getwindowgeometry", "--shell", window}, desktop.env(), &out, 10);
    Geometry g;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

// The id of the menu entry with this label; -1 when the menu has none.
int entry(TrayHost& host, const std::string& item, const std::string& label) {
    std::vector<TrayHost::MenuItem> menu;
    if (!host.menu(item, menu)) return -1;
    for (const auto& e : menu)
        if (e.label == label) return e.id;
    return -1;
}

// Quit: the program may leave the bus before its reply to the click goes out, which is the
// click having worked; the exit status says the rest.
bool clickQuit(TrayHost& host, const std::string& item) {
    return host.click(item, entry(host, item, "Quit")) ||
           host.error().find("org.freedesktop.DBus.Error.NoReply") != std::string::npos;
}

TEST(TrayProgramAlone, TheItemRegistersAndItsActivationAndMenuLeadToThePanelAndTheWindow) {
    TrayDesktop desktop;
    ASSERT_TRUE(desktop.ok());
    desktop.writeSettings({{"onboarded", true}});
    auto app = desktop.start();
    ASSERT_FALSE(desktop.mainWindow().empty()) << readText(desktop.log());
    std::string item = desktop.registeredItem();
    ASSERT_FALSE(item.empty()) << readText(desktop.log());
    TrayHost host(desktop.busAddress());

    std::vector<TrayHost::MenuItem> menu;
    ASSERT_TRUE(host.menu(item, menu)) << host.error();
    std::vector<std::string> labels;
    for (const auto& e : menu) {
        if (e.type == "separator") continue;
        labels.push_back(e.label);
        EXPECT_TRUE(e.enabled && e.visible) << e.label;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Show Panel", "Open Miravellon", "Quit"}));

    // A left click on the icon opens the panel, inside the screen; a second one closes it.
    ASSERT_TRUE(host.activate(item, 1200, 10)) << host.error();
    std::string panel = desktop.mainWindow(20, panelTitle);
    ASSERT_FALSE(panel.empty()) << readText(desktop.log());
    Geometry g = geometry(desktop, panel);
    EXPECT_EQ(g.width, 340);
    EXPECT_GT(g.height, 300);
    EXPECT_TRUE(g.x >= 0 && g.y >= 0 && g.x + g.width <= 1280 && g.y + g.height <= 1024)
        << g.x << "," << g.y << " " << g.width << "x" << g.height;
    desktop.shot("tray-panel");
    ASSERT_TRUE(host.activate(item)) << host.error();
    EXPECT_TRUE(desktop.gone(panelTitle));

    // The menu's entries, for desktops that give the icon only a menu.
    ASSERT_TRUE(host.click(item, entry(host, item, "Show Panel"))) << host.error();
    EXPECT_FALSE(desktop.mainWindow(20, panelTitle).empty());
    // The open panel has the keyboard: Escape closes it (pressed again if it came too early).
    for (int press = 0; press < 5; ++press) {
        ASSERT_EQ(runProgram({"xdotool", "key", "--clearmodifiers", "Escape"}, desktop.env(), nullptr, 20), 0);
        if (desktop.gone(panelTitle, 5)) break;
    }
    EXPECT_FALSE(desktop.shown(panelTitle));

    // With a tray, closing the window keeps the program, and the menu brings the window back.
    std::string window = desktop.mainWindow();
    ASSERT_EQ(desktop.keys(window, "ctrl+w"), 0);
    ASSERT_TRUE(desktop.gone("^Miravellon$"));
    EXPECT_TRUE(app->running());
    ASSERT_TRUE(host.click(item, entry(host, item, "Open Miravellon"))) << host.error();
    EXPECT_FALSE(desktop.mainWindow(20).empty());

    ASSERT_TRUE(clickQuit(host, item)) << host.error();
    EXPECT_EQ(app->wait(20), 0) << readText(desktop.log());
}

TEST(TrayProgramAlone, ClosingTheWindowKeepsTheCastAndQuitFromTheTrayStopsIt) {
    TrayDesktop desktop;
    ASSERT_TRUE(desktop.ok());
    test::RememberedTV remembered(desktop);
    auto& tv = remembered.tv;
    auto app = desktop.start();
    std::string window = desktop.mainWindow();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());
    std::string item = desktop.registeredItem();
    ASSERT_FALSE(item.empty()) << readText(desktop.log());
    TrayHost host(desktop.busAddress());
    ASSERT_TRUE(waitFor([&] { return remembered.info.requests() > 0; }, 20));
    std::string idleIcon, icon;
    ASSERT_TRUE(host.icon(item, idleIcon)) << host.error();
    ASSERT_TRUE(pressUntilTheTVHears(desktop, window, "ctrl+shift+k", tv)) << readText(desktop.log());
    ASSERT_TRUE(tv.waitForEvent("OFFER", 30)) << readText(desktop.log());
    ASSERT_TRUE(tv.waitForVideoFrames(10, 30)) << readText(desktop.log());
    // The icon says that a cast runs.
    EXPECT_TRUE(waitFor([&] { return host.icon(item, icon) && icon != idleIcon; }, 20)) << host.error();

    auto stops = [&] {
        size_t n = 0;
        for (const auto& e : tv.events()) n += e == "STOP";
        return n;
    };
    struct Close {
        const char* how;
        const char* keys;
    };
    for (const Close c : {Close{"the window's own shortcut", "ctrl+w"}, Close{"the window manager", "alt+F4"}}) {
        SCOPED_TRACE(c.how);
        window = desktop.mainWindow();
        ASSERT_FALSE(window.empty());
        ASSERT_EQ(desktop.keys(window, c.keys), 0);
        ASSERT_TRUE(desktop.gone("^Miravellon$")) << readText(desktop.log());
        // The cast goes on while the window is away.
        size_t frames = tv.videoFrames().size();
        EXPECT_TRUE(tv.waitForVideoFrames(frames + 10, 30)) << readText(desktop.log());
        EXPECT_EQ(stops(), 0u);
        EXPECT_TRUE(app->running());
        ASSERT_TRUE(host.click(item, entry(host, item, "Open Miravellon"))) << host.error();
    }

    ASSERT_TRUE(clickQuit(host, item)) << host.error();
    EXPECT_TRUE(tv.waitForEvent("STOP", 10)) << readText(desktop.log());
    EXPECT_EQ(app->wait(10), 0) << readText(desktop.log());
    EXPECT_EQ(stops(), 1u);
}

// A watcher with no tray host behind it shows nothing: the program must not hide in it.
TEST(TrayProgramAlone, AWatcherWithoutAHostIsNoTray) {
    TrayDesktop desktop(false);
    ASSERT_TRUE(desktop.ok());
    desktop.writeSettings({{"onboarded", true}});
    auto app = desktop.start();
    std::string window = desktop.mainWindow();
    ASSERT_FALSE(window.empty()) << readText(desktop.log());
    EXPECT_EQ(desktop.keys(window, "ctrl+w"), 0);
    EXPECT_EQ(app->wait(20), 0) << readText(desktop.log());
    EXPECT_TRUE(desktop.registeredItem(0).empty());
}

}  // namespace
}  // namespace mira
