/*
 * Launches a child with posix_spawn and gathers what it prints through pipes, one reader thread
 * per captured stream. The readers append to the buffers until end of file, while reap() collects
 * the exit status. lock_ guards the buffers, ended_ and status_, and also keeps signals from
 * reaching a pid that has already been reaped. Waiting goes in order: first the child's end, then
 * the readers, so the output is complete when wait() returns.
 */
#include "Platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Signals.h"

extern char** environ;

namespace mira {

namespace {
std::string errnoText(int e) { return std::strerror(e); }
}  // namespace

std::unique_ptr<Process> Process::spawn(const std::string& path, const std::vector<std::string>& args,
                                        const Options& options, std::string* why) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<Process> {
        if (why) *why = text;
        return nullptr;
    };
    // -1 marks an end that was never created; closeAll and the code after the spawn skip it.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    // Close-on-exec keeps these descriptors out of other children, whose copies of a write end
    // would hold off end of file. The dup2 actions below give this child its own copies as 1 and
    // 2.
    if (options.out == Stream::capture && ::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errnoText(errno));
    if (options.err == Stream::capture && ::pipe2(errPipe, O_CLOEXEC) != 0) {
        // Saved first, since the closes may change errno.
        int e = errno;
        closeAll();
        return fail(errnoText(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.out == Stream::capture)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.err == Stream::capture)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with default signal handling, whatever this process has blocked or ignored.
    posix_spawnattr_t attr;
    Signals::initChildAttributes(attr);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        closeAll();
        return fail(path + ": " + errnoText(rc));
    }

    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    // The parent must drop its write ends, or read() would never report end of file and
    // joinReaders() would hang.
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    p->out_.fd = outPipe[0];
    p->out_.limit = options.captureLimit;
    p->err_.fd = errPipe[0];
    p->err_.limit = options.captureLimit;
    if (p->out_.fd >= 0) p->startReader(p->out_);
    if (p->err_.fd >= 0) p->startReader(p->err_);
    return p;
}

void Process::startReader(Capture& c) {
    c.reader = std::thread([this, &c] {
        char buffer[16384];
        for (;;) {
            ssize_t n = ::read(c.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard g(lock_);
            // With a limit of 100 and 90 bytes held, a read of 16 keeps 10. Later reads keep 0 but
            // still empty the pipe.
            size_t room = c.limit > c.data.size() ? c.limit - c.data.size() : 0;
            c.data.append(buffer, std::min(room, size_t(n)));
        }
        ::close(c.fd);
        c.fd = -1;
    });
}

void Process::joinReaders() {
    for (Capture* c : {&out_, &err_})
        if (c->reader.joinable()) c->reader.join();
}

void Process::reap(bool block) {
    if (block) {
        // Wait without reaping, so the pid stays ours (terminate() may still signal it) until
        // the reap below happens under the lock.
        siginfo_t info{};
        while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    std::lock_guard g(lock_);
    if (ended_) return;
    int st = 0;
    pid_t r;
    do {
        // With WNOHANG a running child gives 0, which matches neither branch below, so ended_
        // stays false.
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        ended_ = true;
        // After death by a signal status_ stays empty, which wait() passes on.
        if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    } else if (r < 0) {
        ended_ = true;  // not our child any more: nothing left to wait for
    }
}

std::optional<int> Process::wait() {
    reap(true);
    // Called without lock_, because the readers need it to append. This lasts until every holder
    // of the write end has closed it, including any process the child left behind.
    joinReaders();
    std::lock_guard g(lock_);
    return status_;
}

bool Process::finished() {
    reap(false);
    std::lock_guard g(lock_);
    return ended_;
}

void Process::terminate() {
    std::lock_guard g(lock_);
    // Until the reap the pid cannot be reused, and ended_ changes under this same lock.
    if (!ended_) ::kill(pid_, SIGTERM);
}

std::string Process::output() {
    std::lock_guard g(lock_);
    return out_.data;
}

std::string Process::errorOutput() {
    std::lock_guard g(lock_);
    return err_.data;
}

Process::~Process() {
    {
        std::lock_guard g(lock_);
        if (!ended_) ::kill(pid_, SIGKILL);
    }
    reap(true);
    joinReaders();
}

bool Process::run(const std::string& path, const std::vector<std::string>& args) {
    auto p = spawn(path, args);
    if (!p) return false;
    auto status = p->wait();
    return status && *status == 0;
}

}  // namespace mira
