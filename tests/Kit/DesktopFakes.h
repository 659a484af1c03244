#pragma once
// Fakes of the desktop for tests: helper programs on a private PATH that record how they were
// started, and a login manager on a private bus that grants sleep inhibitors.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/PrivateBus.h"

namespace mira::test {

// Points the system bus at a socket in `folder` that does not exist: no login manager, no
// Bonjour daemon. `env` puts the old bus back.
void useMissingSystemBus(const std::filesystem::path& folder, ScopedEnvironment& env);

// A private PATH (it replaces $PATH) whose programs write their arguments to record/<name>;
// also a private log folder and no desktop name, all undone with the object.
class FakePrograms {
public:
    FakePrograms();
    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path records() const { return dir_.path() / "record"; }
    const std::filesystem::path& folder() const { return dir_.path(); }

    void install(const std::string& name);
    bool ran(const std::string& name) const;
    // The arguments the program was started with, once it has run (none after `seconds`).
    std::optional<std::vector<std::string>> args(const std::string& name, double seconds = 20) const;
    // Forgets that the program ran.
    void clear(const std::string& name);

private:
    TempDir dir_;
    ScopedEnvironment env_;
};

// org.freedesktop.login1 on the bus at `address`: every Inhibit call but one for the refused
// "what" gets the write end of one pipe.
class FakeLoginManager {
public:
    FakeLoginManager(const std::string& address, std::string refused = "");
    ~FakeLoginManager();
    std::vector<FakeDBusService::Call> calls() const { return service_->calls(); }
    bool waitForCalls(size_t n, double seconds = 20) const { return service_->waitForCalls(n, seconds); }
    // True once no holder of a granted inhibitor is left (within `timeoutMs`).
    bool released(int timeoutMs);

private:
    int pipe_[2] = {-1, -1};
    std::string refused_;
    std::unique_ptr<FakeDBusService> service_;
};

}  // namespace mira::test
