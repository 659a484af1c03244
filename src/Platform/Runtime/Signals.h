#pragma once
// Process-wide signal settings made once at start-up, and a watcher that turns signals into
// ordinary calls.
#include <functional>
#include <thread>
#include <vector>

#include <signal.h>

namespace mira::Signals {

// The signals the program answers, by name, for code that does not include the system's header.
inline constexpr int interrupt = SIGINT;
inline constexpr int terminate = SIGTERM;
inline constexpr int hangUp = SIGHUP;

// A write to a closed pipe, socket or X connection must fail with EPIPE where it happens, not
// kill the whole process through SIGPIPE: every write checks its result. Children started
// through Process get the default action back.
void ignoreBrokenPipes();

// Calls `handler` with the signal's number, on a thread of its own, for each of `numbers` that
// arrives (a signal handler itself may do next to nothing). One watcher at a time. When it goes,
// the signals get their former actions back and its thread is woken and joined.
class Watcher {
public:
    // `numbers`, not `signals`: Qt defines that word as a macro.
    Watcher(std::vector<int> numbers, std::function<void(int)> handler);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // False when the pipe or the thread could not be made: the signals keep their actions.
    bool watching() const { return thread_.joinable(); }

private:
    std::vector<std::pair<int, struct sigaction>> former_;
    int pipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace mira::Signals
