#include "Platform/Runtime/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

extern char** environ;

namespace mira {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// A descriptor moved above the standard three, so the child's dup2 onto 0..2 never clobbers it.
int aboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The parent-death signal is tied to the thread that forks, not to the process: children are
// forked from this one thread, which lives until the program's static objects go, then is joined.
class Spawner {
public:
    static Spawner& shared() {
        // The object is never destroyed, so a late spawn during exit still finds it; only its
        // thread ends, and later jobs run on their caller's thread.
        static Spawner* s = new Spawner();
        static struct Stopper {
            ~Stopper() { s->stop(); }
        } stopper;
        return *s;
    }
    void run(const std::function<void()>& job) {
        std::unique_lock lk(mu_);
        if (stopping_ || !thread_.joinable()) {
            lk.unlock();
            job();
            return;
        }
        bool done = false;
        jobs_.push_back([&] {
            job();
            std::lock_guard g(mu_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        cv_.wait(lk, [&] { return done; });
    }

private:
    Spawner() {
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            // No thread: every job runs on its caller's thread.
        }
    }
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    void stop() {
        {
            std::lock_guard g(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Everything the forked child needs, prepared before the fork: it may then only make system calls.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    int in = -1, out = -1, err = -1;  // become 0, 1, 2
    int report = -1;                  // close-on-exec; gets errno when exec fails
    bool diesWithParent = true;
    pid_t parent = 0;
    int maxFd = 1024;  // for kernels without close_range
};

[[noreturn]] void becomeChild(const ChildPlan& p) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    if (p.diesWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != p.parent) ::_exit(127);  // the parent is already gone
    }
    const int fds[3] = {p.in, p.out, p.err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] == target) ::fcntl(target, F_SETFD, 0);
        else ::dup2(fds[target], target);
    }
    // Nothing of ours beyond the standard three: sockets, files and pipes stay with us.
    if (p.report > 3 && ::syscall(SYS_close_range, 3u, unsigned(p.report - 1), 0u) != 0)
        for (int fd = 3; fd < p.report; ++fd) ::close(fd);
    if (::syscall(SYS_close_range, unsigned(p.report + 1), ~0u, 0u) != 0)
        for (int fd = p.report + 1; fd < p.maxFd; ++fd) ::close(fd);
    ::execve(p.path, p.argv, environ);
    int e = errno;
    [[maybe_unused]] auto n = ::write(p.report, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

struct Process::Shared {
    struct Capture {
        int fd = -1;
        size_t limit = 0;
        std::string data;
        bool done = true;
    };

    ~Shared() {
        for (int* fd : {&pidFd, &wakeFd, &out.fd, &err.fd}) closeFd(*fd);
    }

    pid_t pid = -1;
    int pidFd = -1;   // readable once the child has ended; absent on kernels without pidfd
    int wakeFd = -1;  // an eventfd: tells the watcher to look at `leaving`
    bool diesWithParent = true;
    std::function<void(std::optional<int>, const std::string&)> onEnd;

    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool ended = false;
    bool bySignal = false;
    bool leaving = false;  // the Process is going: the watcher stops at once
    std::optional<int> status;
    Capture out, err;

    bool complete() const { return ended && out.done && err.done; }

    void signal(int sig) {
        std::lock_guard g(mu);
        // The child is reaped under this lock, so its pid (and group) cannot be someone else's yet.
        if (!ended) ::kill(-pid, sig);
    }

    // Reaps the child if it has ended; under the lock.
    void reapIfEnded() {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return;  // still running
        ended = true;
        if (r == pid && WIFEXITED(st)) status = WEXITSTATUS(st);
        bySignal = r == pid && WIFSIGNALED(st);
    }

    // Reads what is there (the poll said so); under the lock. Closes the pipe at its end.
    static void readSome(Capture& c) {
        char buffer[16384];
        ssize_t n;
        do {
            n = ::read(c.fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            size_t room = c.limit > c.data.size() ? c.limit - c.data.size() : 0;
            c.data.append(buffer, std::min(room, size_t(n)));
            return;
        }
        if (n < 0 && errno == EAGAIN) return;
        closeFd(c.fd);
        c.done = true;
    }

    // The process's one thread: reaps the child and reads its output until both are done, or
    // until its Process goes. Blocks only in poll, which the wake descriptor ends.
    void watch() {
        std::unique_lock lk(mu);
        while (!leaving && !complete()) {
            pollfd fds[4];
            nfds_t n = 0;
            fds[n++] = {wakeFd, POLLIN, 0};
            const int pidSlot = !ended && pidFd >= 0 ? int(n) : -1;
            if (pidSlot >= 0) fds[n++] = {pidFd, POLLIN, 0};
            const int outSlot = out.done ? -1 : int(n);
            if (outSlot >= 0) fds[n++] = {out.fd, POLLIN, 0};
            const int errSlot = err.done ? -1 : int(n);
            if (errSlot >= 0) fds[n++] = {err.fd, POLLIN, 0};
            // Without pidfd the end is looked for every 20 ms.
            const int timeout = !ended && pidFd < 0 ? 20 : -1;
            lk.unlock();
            int ready = ::poll(fds, n, timeout);
            lk.lock();
            if (ready < 0 && errno != EINTR) {
                leaving = true;  // cannot wait any more: ends as if the Process went
                break;
            }
            if (fds[0].revents) {
                uint64_t v;
                [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
            }
            if (!ended && (pidSlot < 0 || fds[pidSlot].revents)) reapIfEnded();
            if (outSlot >= 0 && fds[outSlot].revents) readSome(out);
            if (errSlot >= 0 && fds[errSlot].revents) readSome(err);
            cv.notify_all();
        }
        const bool finished = complete();
        // Waiters see an end either way; output still arriving is dropped.
        for (Capture* c : {&out, &err}) {
            closeFd(c->fd);
            c->done = true;
        }
        cv.notify_all();
        if (!finished || !onEnd) return;
        auto status = this->status;
        auto errors = err.data;
        auto call = std::move(onEnd);
        lk.unlock();
        call(status, errors);
    }
};

Result<std::unique_ptr<Process>> Process::spawn(const std::string& path, const std::vector<std::string>& args,
                                                const Options& options) {
    auto fail = [](int code, const std::string& text) -> Result<std::unique_ptr<Process>> {
        return Error(kDomain, code, text);
    };
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, report[2] = {-1, -1};
    int devNull = -1;
    auto closeAll = [&] {
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &report[0], &report[1], &devNull})
            closeFd(*fd);
    };
    auto makePipe = [](int (&p)[2]) {
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        p[0] = aboveStdio(p[0]);
        p[1] = aboveStdio(p[1]);
        return p[0] >= 0 && p[1] >= 0;
    };
    devNull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull < 0 || (options.out == Stream::capture && !makePipe(outPipe)) ||
        (options.err == Stream::capture && !makePipe(errPipe)) || !makePipe(report)) {
        int e = errno;
        closeAll();
        return fail(e, errnoText(e));
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.in = devNull;
    plan.out = options.out == Stream::capture ? outPipe[1] : devNull;
    plan.err = options.err == Stream::capture ? errPipe[1] : devNull;
    plan.report = report[1];
    plan.diesWithParent = options.diesWithParent;
    plan.parent = ::getpid();
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        plan.maxFd = int(std::min<rlim_t>(files.rlim_cur, 1 << 20));

    pid_t pid = -1;
    int forkError = 0;
    Spawner::shared().run([&] {
        pid = ::fork();
        if (pid == 0) becomeChild(plan);
        if (pid < 0) forkError = errno;
    });
    if (pid < 0) {
        closeAll();
        return fail(forkError, path + ": " + errnoText(forkError));
    }
    // The parent's half of the child's group set-up: no signal can miss the group whatever runs first.
    ::setpgid(pid, pid);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(report[1]);
    closeFd(devNull);

    // The report pipe closes on a successful exec, or carries the reason it failed.
    int execError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    closeFd(report[0]);
    if (n == ssize_t(sizeof execError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        return fail(execError, path + ": " + errnoText(execError));
    }

    auto shared = std::make_shared<Shared>();
    shared->pid = pid;
    shared->pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (shared->pidFd >= 0) ::fcntl(shared->pidFd, F_SETFD, FD_CLOEXEC);
    shared->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shared->diesWithParent = options.diesWithParent;
    shared->onEnd = options.onEnd;
    for (auto [fd, which] : {std::pair{outPipe[0], &Shared::out}, std::pair{errPipe[0], &Shared::err}}) {
        if (fd < 0) continue;
        Shared::Capture& c = (*shared).*which;
        c.fd = fd;
        c.limit = options.captureLimit;
        c.done = false;
    }
    outPipe[0] = errPipe[0] = -1;  // the shared state has them now
    std::thread watcher;
    int threadError = 0;
    if (shared->wakeFd < 0) {
        threadError = errno;
    } else {
        try {
            watcher = std::thread([shared] { shared->watch(); });
        } catch (const std::system_error& e) {
            threadError = e.code().value();
        }
    }
    if (threadError) {
        // Nobody could reap it: the child does not outlive the failed start.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(threadError, path + ": " + errnoText(threadError));
    }
    return std::unique_ptr<Process>(new Process(std::move(shared), std::move(watcher)));
}

Process::Process(std::shared_ptr<Shared> shared, std::thread watcher)
    : shared_(std::move(shared)), watcher_(std::move(watcher)) {}

Process::~Process() {
    {
        std::unique_lock lk(shared_->mu);
        if (shared_->diesWithParent && !shared_->complete()) {
            if (!shared_->ended) ::kill(-shared_->pid, SIGKILL);
            // Normally reaped, and its output ended, within milliseconds. One stuck in the kernel, or
            // a descendant outside its group holding the output, is not waited for long.
            shared_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return shared_->complete() || shared_->leaving; });
            if (!shared_->ended) Log::info("A killed child process has not ended; it is left unreaped");
        }
        shared_->leaving = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wakeFd, &one, sizeof one);
    // An end callback that let go of the last owner runs on the watcher itself, which is
    // returning: it cannot wait for itself.
    if (watcher_.get_id() == std::this_thread::get_id())
        watcher_.detach();
    else
        watcher_.join();
}

pid_t Process::pid() const { return shared_->pid; }

std::optional<int> Process::wait() {
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] { return shared_->complete(); });
    return shared_->status;
}

bool Process::waitFor(double seconds) {
    std::unique_lock lk(shared_->mu);
    return shared_->cv.wait_for(lk, std::chrono::duration<double>(std::max(seconds, 0.0)),
                                [&] { return shared_->complete(); });
}

bool Process::finished() {
    std::lock_guard g(shared_->mu);
    return shared_->ended;
}

bool Process::signalled() {
    std::lock_guard g(shared_->mu);
    return shared_->bySignal;
}

void Process::terminate() { shared_->signal(SIGTERM); }

void Process::kill() { shared_->signal(SIGKILL); }

void Process::stop(double grace) {
    terminate();
    if (grace <= 0) {
        kill();
        return;
    }
    // Some tools ignore the termination signal while stuck on their input: the kill follows.
    Queue::global(Priority::normal)->asyncAfter(grace, [shared = shared_] { shared->signal(SIGKILL); });
}

std::string Process::output() {
    std::lock_guard g(shared_->mu);
    return shared_->out.data;
}

std::string Process::errorOutput() {
    std::lock_guard g(shared_->mu);
    return shared_->err.data;
}

bool Process::run(const std::string& path, const std::vector<std::string>& args, double seconds) {
    auto p = spawn(path, args);
    if (!p) return false;
    if (!p->waitFor(seconds)) {
        p->kill();
        return false;
    }
    auto status = p->wait();
    return status && *status == 0;
}

}  // namespace mira
