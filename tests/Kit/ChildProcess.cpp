/*
 * Starts helper programs for tests, waits for them with deadlines, and offers small file and
 * temporary directory helpers. Both ways of running a program go through one spawn function, which
 * sets up environment, output and signals. The long-lived form polls for exit, keeps the status
 * once the child is reaped, and stops the child on destruction. The one-shot form blocks until
 * exit or timeout and collects the output through a pipe.
 */
#include "Kit/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace mira::test {

namespace {
// Entries in `extra` replace inherited ones of the same name, since both go through one map. Only
// the first '=' splits an entry, so A=b=c gives the name A and the value b=c.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// Returns the child's pid, or -1 if it could not be started. `argv` needs at least one entry, as
// the first names the program. A negative `outFd` discards the output; otherwise stdout and stderr
// both go there, and the descriptor stays the caller's to close.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Must stay alive until posix_spawnp returns, because envp holds pointers into these strings.
    auto envStrings = mergedEnv(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        // The duplicates on 1 and 2 do not inherit close-on-exec, so they survive the exec even
        // when outFd itself is marked to close.
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
        posix_spawn_file_actions_adddup2(&fa, outFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // The test programs ignore SIGPIPE; the helpers they start get every signal's default back,
    // as the program's own children do.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawnp returns an error number rather than -1, so anything but 0 is a failure.
    if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}
}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           std::optional<std::filesystem::path> logFile) {
    int fd = -1;
    // Appends, so output from earlier runs stays in the log. If the open fails, fd remains -1 and
    // the output is discarded.
    if (logFile) fd = ::open(logFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = spawn(argv, env, fd);
    if (fd >= 0) ::close(fd);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, int outFd)
    : pid_(spawn(argv, env, outFd)) {}

ChildProcess::~ChildProcess() { stop(); }

// Also reaps the child once it has exited. The stored status keeps later calls from waiting again
// on a pid the system may have reused.
bool ChildProcess::running() {
    if (pid_ < 0 || status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by signal is reported the way shells do it: SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Empty on timeout, and also when the child never started. The state is checked before the
// deadline, so zero seconds still polls once.
std::optional<int> ChildProcess::wait(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

void ChildProcess::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    // Tests whether a status came at all, not its value, so an exit code of 0 counts as stopped.
    if (!wait(2.0)) {
        ::kill(pid_, SIGKILL);
        wait(5.0);
    }
}

int runProgram(const std::vector<std::string>& argv, std::string* output, double timeoutSeconds) {
    return runProgram(argv, {}, output, timeoutSeconds);
}

std::filesystem::path selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::vector<std::string> selfTestArgv(const std::string& name) {
    return {selfExecutable().string(), "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"};
}

// The alarm bounds the hang: with SIGALRM back at its default action, the process ends itself
// after `seconds` if nobody kills it first.
void hangUntilKilled(unsigned seconds) {
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(seconds);
    for (;;) ::pause();
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the file before looking at the clock, so it is checked at least once. A file that does not
// exist yet reads as empty and is simply tried again.
bool waitForText(const std::filesystem::path& file, const std::string& text, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (readText(file).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* output, double timeoutSeconds) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawn(argv, env, pipefd[1]);
    ::close(pipefd[1]);
    if (pid < 0) {
        ::close(pipefd[0]);
        return -1;
    }
    std::string out;
    // Drains the pipe while the loop below polls; a child with more output than the pipe holds
    // would otherwise block in write and never exit.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int st = 0, result = -1;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // Unlike ChildProcess, a child killed by a signal yields -1 here, the same as a
            // timeout or a failed start.
            result = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The reader ends when the write side of the pipe is closed everywhere, which is why the
    // parent closed its own copy right after the spawn. `out` may be touched only after this join.
    reader.join();
    ::close(pipefd[0]);
    if (output) *output = std::move(out);
    return result;
}

TempDir::TempDir(const std::string& prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp fills in the X characters in place, so templ then holds the real name; on failure
    // path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace mira::test
