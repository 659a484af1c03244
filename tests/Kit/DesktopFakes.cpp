/*
 * Replaces the desktop around a test with scripts that record their arguments and a bus service
 * that hands out pipe ends. A script's record appears under its final name only when complete, so
 * the file's existence is the signal that ran() and args() rely on. The login manager uses
 * end-of-file on its pipe to learn that the granted descriptors are closed.
 */
#include "Kit/DesktopFakes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace mira::test {

namespace fs = std::filesystem;

void useMissingSystemBus(const fs::path& folder, ScopedEnvironment& env) {
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder / "no-system-bus").string());
}

FakePrograms::FakePrograms() {
    fs::create_directories(bin());
    fs::create_directories(records());
    // From here on a bare name finds only installed scripts, which is why they call mv by its full
    // path.
    env_.set("PATH", bin().string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
    env_.unset("XDG_CURRENT_DESKTOP");
}

void FakePrograms::install(const std::string& name) {
    fs::path script = bin() / name;
    // Each argument ends in a NUL, so spaces and newlines survive. Without arguments printf still
    // runs its format once, and args() returns one empty string.
    std::ofstream(script) << "#!/bin/sh\nout='" << (records() / name).string()
                          << "'\nprintf '%s\\0' \"$@\" > \"$out.tmp\" && /bin/mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(script, fs::perms::owner_all);
}

bool FakePrograms::ran(const std::string& name) const { return fs::exists(records() / name); }

void FakePrograms::clear(const std::string& name) { fs::remove(records() / name); }

std::optional<std::vector<std::string>> FakePrograms::args(const std::string& name, double seconds) const {
    if (!waitUntil([&] { return ran(name); }, seconds)) return std::nullopt;
    std::string text = readText(records() / name);
    std::vector<std::string> out;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

FakeLoginManager::FakeLoginManager(const std::string& address, std::string refused) : refused_(std::move(refused)) {
    // Close-on-exec keeps both ends out of programs the test starts; an inherited write end would
    // hold off the end-of-file that released() waits for.
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    service_ = std::make_unique<FakeDBusService>(address, "org.freedesktop.login1", [this](const auto& call) {
        if (!call.strings.empty() && call.strings[0] == refused_)
            return FakeDBusService::Answer{"org.freedesktop.DBus.Error.AccessDenied"};
        return FakeDBusService::Answer{"", pipe_[1]};
    });
}

FakeLoginManager::~FakeLoginManager() {
    // The service goes first because its handler reads pipe_[1].
    service_.reset();
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

bool FakeLoginManager::released(int timeoutMs) {
    if (pipe_[1] >= 0) {
        ::close(pipe_[1]);  // the fake's own copy: only the granted ones remain
        pipe_[1] = -1;
    }
    pollfd p{pipe_[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    // Nothing is written to the pipe, so a read of 0 bytes means the last write end was closed.
    return ::read(pipe_[0], &c, 1) == 0;
}

}  // namespace mira::test
