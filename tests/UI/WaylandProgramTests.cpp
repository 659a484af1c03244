// The real program on a Wayland desktop with no XWayland: it runs on Qt's own wayland platform
// (the compositor lists its window under the program's app id), its tray item registers over
// D-Bus as on X11, and it quits cleanly when asked.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "Kit/ChildProcess.h"
#include "Kit/PrivateBus.h"
#include "Kit/TrayHost.h"
#include "Kit/WaylandDesktop.h"
#include "UI/ProgramDesktop.h"

namespace mira {
namespace {

using nlohmann::json;
using test::FakeDBusService;
using test::readText;
using test::waitFor;

// Whether some window in sway's tree has this app id and title.
bool hasWindow(const json& node, const std::string& appId, const std::string& title) {
    if (node.value("app_id", json()).is_string() && node["app_id"] == appId && node.value("name", json()) == title)
        return true;
    for (const char* children : {"nodes", "floating_nodes"})
        if (node.contains(children))
            for (const auto& child : node[children])
                if (hasWindow(child, appId, title)) return true;
    return false;
}

class WaylandProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.skipped.empty()) GTEST_SKIP() << desktop.skipped;
        ASSERT_TRUE(desktop.ok()) << desktop.failure();
        env = desktop.environment();
        std::filesystem::path settings = std::filesystem::path(env.at("XDG_CONFIG_HOME")) / "Miravellon";
        std::filesystem::create_directories(settings);
        std::ofstream(settings / "defaults.json") << json{{"onboarded", true}}.dump();
        env["QT_QPA_PLATFORM"] = "";  // the program chooses
        env["PULSE_SERVER"] = "unix:" + (desktop.folder() / "no-pulse").string();
    }

    // Starts the program with these changes to the desktop's environment; true once sway shows
    // its main window.
    ::testing::AssertionResult startShown(const std::map<std::string, std::string>& changes) {
        auto e = env;
        for (const auto& [k, v] : changes) e[k] = v;
        std::filesystem::remove(log);
        app = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::program.string()}, e, log);
        bool shown = waitFor(
            [&] {
                std::string tree = desktop.swayTree();
                return !tree.empty() && hasWindow(json::parse(tree, nullptr, false), "miravellon", "Miravellon");
            },
            30);
        if (!shown) return ::testing::AssertionFailure() << desktop.swayTree() << "\n" << readText(log);
        if (readText(log).find("Qt platform: wayland") == std::string::npos)
            return ::testing::AssertionFailure() << readText(log);
        return ::testing::AssertionSuccess();
    }

    // Asks the program to quit as the session's end would; true when it ended well in time.
    ::testing::AssertionResult quits() {
        app->signal(SIGTERM);
        auto status = app->wait(30);
        if (status != 0 || readText(log).find("Quit") == std::string::npos)
            return ::testing::AssertionFailure() << "status " << status.value_or(-1) << "\n" << readText(log);
        return ::testing::AssertionSuccess();
    }

    test::WaylandDesktop desktop;
    std::map<std::string, std::string> env;
    std::filesystem::path log = desktop.folder() / "program.log";
    std::unique_ptr<test::ChildProcess> app;
};

TEST_F(WaylandProgram, RunsNativelyWithItsTrayAndQuitsWhenAsked) {
    // The desktop's panel: a StatusNotifier watcher with a host.
    FakeDBusService watcher(desktop.busAddress(), "org.kde.StatusNotifierWatcher",
                            [](const auto&) { return FakeDBusService::Answer{}; },
                            {"org.kde.StatusNotifierWatcher",
                             {{"IsStatusNotifierHostRegistered", true},
                              {"ProtocolVersion", int32_t{0}},
                              {"RegisteredStatusNotifierItems", std::string()}}});
    ASSERT_TRUE(startShown({}));
    bool registered = waitFor(
        [&] {
            for (const auto& c : watcher.calls())
                if (c.member == "RegisterStatusNotifierItem") return true;
            return false;
        },
        30);
    ASSERT_TRUE(registered) << readText(log);
    std::string item;
    for (const auto& c : watcher.calls())
        if (c.member == "RegisterStatusNotifierItem" && !c.strings.empty()) item = c.strings[0];
    // A click on the icon opens the panel.
    test::TrayHost host(desktop.busAddress());
    ASSERT_TRUE(host.activate(item, 1200, 10)) << host.error();
    EXPECT_TRUE(waitFor(
        [&] {
            std::string tree = desktop.swayTree();
            return !tree.empty() && hasWindow(json::parse(tree, nullptr, false), "miravellon", "Miravellon Panel");
        },
        30))
        << desktop.swayTree() << "\n" << readText(log);
    EXPECT_TRUE(quits());
}

// GNOME's session, and a session known only by its socket, run natively too.
TEST_F(WaylandProgram, RunsNativelyOnGnomeAndWhenOnlyTheSocketTellsOfWayland) {
    const std::map<std::string, std::string> cases[] = {
        {{"XDG_CURRENT_DESKTOP", "GNOME"}},
        {{"XDG_SESSION_TYPE", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(startShown(c)) << c.begin()->first << "=" << c.begin()->second;
        EXPECT_TRUE(quits());
    }
}

}  // namespace
}  // namespace mira
