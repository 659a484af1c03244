#pragma once
// Starts helper programs for tests (Xvfb, pulseaudio, ffmpeg, …) from an argv, never a shell.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mira::test {

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH). `env` entries are added to this process's environment.
    // stdout/stderr go to `logFile` when given, else to /dev/null.
    explicit ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                          std::optional<std::filesystem::path> logFile = std::nullopt);
    // The same with stdout and stderr on `outFd` (a pipe, say); the caller still owns it.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, int outFd);
    ~ChildProcess();  // terminates (SIGTERM, then SIGKILL after 2 s) and reaps
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to `seconds` for exit; the exit status, or nullopt on time-out.
    std::optional<int> wait(double seconds);
    void signal(int sig);
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a program to completion; returns its exit status (or -1) and fills `output` with stdout.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr, double timeoutSeconds = 60);

// Runs a program with extra environment entries; otherwise as above.
int runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* output, double timeoutSeconds = 60);

// This test program's own executable, for tests that need a fresh process (crash, environment).
std::filesystem::path selfExecutable();
// The argv that runs only the (usually DISABLED_) test case `name` of this program.
std::vector<std::string> selfTestArgv(const std::string& name);
// For the test case that runs in such a child and waits there to be killed: blocks until a
// signal ends the process, which an alarm does after `seconds` should its parent be gone.
[[noreturn]] void hangUntilKilled(unsigned seconds = 120);
// The whole content of a file, empty when it cannot be read.
std::string readText(const std::filesystem::path& file);
// Waits until `file` contains `text`, up to `seconds`.
bool waitForText(const std::filesystem::path& file, const std::string& text, double seconds = 20);

// A fresh private directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "mira-test-");
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace mira::test
