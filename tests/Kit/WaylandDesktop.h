#pragma once
// A private, headless Wayland desktop for capture tests: sway on its headless backend showing
// one solid colour, PipeWire with WirePlumber, and xdg-desktop-portal with its wlroots backend
// told to share the one output without asking. Everything lives in a folder of its own with
// its own runtime folder and session bus; nothing of the machine's own desktop is touched.
//
// sway refuses to run as root, so under root it runs as the unprivileged user 65534 (nobody)
// with its socket in a folder of that user's; the other programs stay as they are.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/PipeWireSource.h"
#include "Kit/PrivateBus.h"

namespace mira::test {

class WaylandDesktop {
public:
    struct Options {
        int width = 1280, height = 720;
        uint32_t colour = 0xD02020;  // the output's background, 0xRRGGBB
        bool pulse = false;          // also PipeWire's PulseAudio server
        bool compositor = true;      // false: only the bus and PipeWire (a fake portal stands in)
    };
    WaylandDesktop() : WaylandDesktop(Options{}) {}
    // Starts everything; check skipped (a program is missing: the test should skip) and then ok().
    explicit WaylandDesktop(const Options& options);
    ~WaylandDesktop();  // stops every program it started
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    std::string skipped;  // why the desktop cannot be made here; empty when it was tried
    bool ok() const { return ok_; }
    std::string failure() const { return failure_; }  // what did not start, with the logs

    // The environment a program needs to use this desktop (also set on this process while the
    // desktop lives): the session bus, the Wayland socket, the runtime folder, the session type.
    const std::map<std::string, std::string>& environment() const { return env_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::string outputName() const { return "HEADLESS-1"; }

    // The PipeWire server's socket.
    std::filesystem::path pipewireSocket() const { return runtime_ / "pipewire-0"; }
    const std::string& busAddress() const;

    // Runs a sway command over its IPC socket; true when sway accepted it.
    bool swaymsg(const std::string& command, std::string* output = nullptr);
    // sway's tree of outputs, workspaces and windows as JSON text; empty when it did not answer.
    std::string swayTree();
    // The logs of every program, for failure messages.
    std::string logs() const;

    // The portal's own programs, to stop one of them in a test.
    ChildProcess* portalBackend() { return xdpw_.get(); }

private:
    bool start(const Options& options);
    bool startCompositor(const Options& options);
    std::unique_ptr<ChildProcess> spawn(const std::string& name, std::vector<std::string> argv,
                                        std::map<std::string, std::string> env);

    TempDir dir_{"mira-wayland-"};
    std::filesystem::path runtime_, swayRuntime_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ChildProcess> sway_, pipewire_, wireplumber_, pulse_, xdpw_, portal_;
    std::vector<std::string> logNames_;
    ScopedEnvironment scoped_;
    bool ok_ = false;
    std::string failure_;
};

// A stand-in for the desktop portal on a bus: answers the ScreenCast requests with the given
// Response codes (0 granted, 1 refused, 2 cancelled) so that the refusal roads can be tried.
// As the real portal does, it hands out a source of the type asked for (a monitor or a window)
// and fails a selection of types it does not offer.
class FakeScreenCastPortal {
public:
    struct Options {
        uint32_t createSession = 0, selectSources = 0, start = 0;
        bool answerStart = true;  // false: Start never answers (a chooser left open)
        uint32_t sourceTypes = 1 | 2;
        uint32_t nodeId = 42;            // the stream Start hands out
        std::string pipewireSocket{};    // what OpenPipeWireRemote connects to; empty: no descriptor
        std::string restoreToken{};      // handed out by a granted Start; empty: none
        int width = 0, height = 0;       // the stream's size as Start tells it; 0: not told
    };
    FakeScreenCastPortal(const std::string& busAddress, Options options);
    ~FakeScreenCastPortal();
    FakeScreenCastPortal(const FakeScreenCastPortal&) = delete;
    FakeScreenCastPortal& operator=(const FakeScreenCastPortal&) = delete;

    // Method names called so far, in order ("CreateSession", "Close", ...).
    std::vector<std::string> calls() const;
    // The restore_token of each SelectSources, in order ("" when none was given).
    std::vector<std::string> restoreTokensReceived() const;
    // The source types each SelectSources asked for, in order.
    std::vector<uint32_t> sourceTypesAsked() const;
    // Closes the session from the desktop's side ("stop sharing"); false when there is none.
    bool closeSession();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// PipeWire with a picture of two known colours and a fake portal that shares it: the whole
// Wayland road without a compositor, for machines where the real portal cannot share (no GPU).
class SharedScreen {
public:
    // `pulse`: also PipeWire's PulseAudio server.
    explicit SharedScreen(bool pulse = false) : desktop(WaylandDesktop::Options{.pulse = pulse, .compositor = false}) {}
    std::string skipped() const { return desktop.skipped; }
    // Starts the picture (left half, right half; `moving`: see PipeWireSource) and the portal
    // that hands it out.
    ::testing::AssertionResult start(int width, int height, uint32_t leftRgb, uint32_t rightRgb,
                                     FakeScreenCastPortal::Options portalOptions = {}, int fps = 30,
                                     bool moving = false);

    WaylandDesktop desktop;
    std::unique_ptr<PipeWireSource> source;
    std::unique_ptr<FakeScreenCastPortal> portal;
};

}  // namespace mira::test
