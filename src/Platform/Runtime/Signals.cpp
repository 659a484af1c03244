#include "Platform/Runtime/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace mira {

void Signals::ignoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

// The watcher's pipe, written by the signal handler.
std::atomic<int> g_wakeFd{-1};

void onSignal(int sig) {
    // Only async-signal-safe work here: hand the number to the watcher's thread.
    int saved = errno;
    unsigned char c = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_wakeFd.load(), &c, 1);
    errno = saved;
}

constexpr unsigned char kStop = 0;  // no signal has number 0

}  // namespace

Signals::Watcher::Watcher(std::vector<int> signals, std::function<void(int)> handler) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    // A handler never blocks, even on a full pipe (signals that fast are as good as one).
    ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    try {
        thread_ = std::thread([fd = pipe_[0], handler = std::move(handler)] {
            unsigned char c;
            for (;;) {
                ssize_t n = ::read(fd, &c, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || c == kStop) return;
                handler(c);
            }
        });
    } catch (const std::system_error&) {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    g_wakeFd = pipe_[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : signals) {
        struct sigaction former {};
        if (::sigaction(sig, &action, &former) == 0) former_.emplace_back(sig, former);
    }
}

Signals::Watcher::~Watcher() {
    if (!thread_.joinable()) return;
    // The former actions first, so no handler writes to a pipe that is closing.
    for (auto& [sig, former] : former_) ::sigaction(sig, &former, nullptr);
    unsigned char stop = kStop;
    while (::write(pipe_[1], &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd room{pipe_[1], POLLOUT, 0};
        ::poll(&room, 1, 100);
    }
    thread_.join();
    g_wakeFd = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

}  // namespace mira
