// A person's desktop for the tests that start the real program: a private X server with a
// window manager, a private home and runtime folder, no session bus and no sound server.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Kit/ChildProcess.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/FakeTV.h"
#include "Kit/Wait.h"
#include "Kit/Xvfb.h"

namespace mira::test {

namespace fs = std::filesystem;

inline const fs::path program = fs::path(MIRA_BINARY_DIR) / "miravellon";

// The checks start programs (xdotool) or read files: every 50 ms is often enough.
inline bool waitFor(const std::function<bool()>& done, double seconds) { return waitUntil(done, seconds, 0.05); }

// A person's desktop: a private X server with openbox, a private home and runtime folder,
// no session bus and no sound server, so nothing of the machine's own is touched.
class Desktop {
public:
    Desktop() : x_(1280, 1024, false) {
        for (const char* sub : {"config/Miravellon", "state", "cache", "runtime"}) fs::create_directories(dir_.path() / sub);
        ::chmod((dir_.path() / "runtime").c_str(), 0700);
        env_ = {{"DISPLAY", x_.display()},
                {"HOME", dir_.path().string()},
                {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()},
                {"PULSE_SERVER", "unix:" + (dir_.path() / "no-pulse").string()},
                {"QT_QPA_PLATFORM", "xcb"}};
        wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox"}, env_, dir_.path() / "openbox.log");
    }
    bool ok() const { return x_.ok(); }
    const std::map<std::string, std::string>& env() const { return env_; }
    fs::path settingsFile() const { return dir_.path() / "config/Miravellon/defaults.json"; }
    fs::path log() const { return dir_.path() / "program.log"; }
    std::string settings() const { return readText(settingsFile()); }
    void writeSettings(const nlohmann::json& values) { std::ofstream(settingsFile()) << values.dump(); }
    // Another entry of the environment the program starts with (a sound server of the test's own).
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), program.string());
        return std::make_unique<ChildProcess>(args, env_, log());
    }
    // The window's id, once the window manager shows it.
    std::string mainWindow(double seconds = 30, const std::string& title = "^Miravellon$") {
        std::string id;
        waitFor(
            [&] {
                std::string out;
                runProgram({"xdotool", "search", "--onlyvisible", "--name", title}, env_, &out, 10);
                id = out.substr(0, out.find('\n'));
                return !id.empty();
            },
            seconds);
        return id;
    }
    // Keys typed into the main window.
    int keys(const std::string& window, const std::string& keys) {
        return runProgram({"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", keys}, env_,
                          nullptr, 20);
    }

private:
    TempDir dir_{"mira-desktop-"};
    test::Xvfb x_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ChildProcess> wm_;
};

// A mirroring TV with its info page that a person added by its address and chose (lightest
// picture, no sound), so the program lists and selects it at launch. Its video goes to h264File.
struct RememberedTV {
    explicit RememberedTV(Desktop& desktop)
        : tv([this] {
              FakeMirrorTV::Options o;
              o.h264File = h264File;
              return o;
          }()),
          info(tv.host(), FakeInfoPage::body("00112233-4455-6677-8899-AABBCCDDEEFF", "Den TV")) {
        desktop.writeSettings({{"onboarded", true},
                               {"manualTVs", {tv.host()}},
                               {"device", "ip:" + tv.host()},
                               {"audio", false},
                               {"quality", 2}});
    }
    TempDir folder;
    fs::path h264File = folder.path() / "received.h264";
    FakeMirrorTV tv;
    FakeInfoPage info;
};

// On a loaded machine the remembered TV may not be listed yet when the key comes: a press that
// reached no TV at all is made again (one that did shows as a message at the TV).
template <typename TV>
bool pressUntilTheTVHears(Desktop& desktop, const std::string& window, const std::string& key, TV& tv) {
    for (int press = 0; press < 6; ++press) {
        if (desktop.keys(window, key) != 0) return false;
        if (waitFor([&] { return !tv.events().empty(); }, 10)) return true;
    }
    return false;
}

}  // namespace mira::test
