/*
 * Turns signals into bytes on one process-wide pipe. route() must fill the pipe before it installs
 * the handler, which writes to whatever descriptor stands there; its reading end then goes to
 * waitForOne() if blocking, or to drain() if non-blocking.
 */
#include "Platform/SignalPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mira::SignalPipe {

namespace {

int routed[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(routed[1], &c, 1);
}

}  // namespace

int route(std::initializer_list<int> numbers, bool nonBlocking) {
    if (::pipe2(routed, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : numbers) ::sigaction(sig, &action, nullptr);
    return routed[0];
}

bool waitForOne(int fd) {
    char c;
    // A read interrupted by a signal is simply repeated.
    while (true) {
        if (::read(fd, &c, 1) > 0) return true;
        if (errno != EINTR) return false;
    }
}

void drain(int fd) {
    char buffer[16];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace mira::SignalPipe
