#pragma once
// Signals turned into bytes on a pipe: the handler only writes a byte (all a signal handler may
// safely do), and the reading end is waited on like any other input, by a thread or by an event
// loop's notifier.
#include <initializer_list>

#include <signal.h>

namespace mira::SignalPipe {

inline constexpr int interrupt = SIGINT;
inline constexpr int terminate = SIGTERM;
inline constexpr int hangUp = SIGHUP;

// Routes the signals `numbers` into a new pipe for the rest of the process and returns its
// reading end (closed on exec; non-blocking when asked), or -1 when no pipe could be made,
// leaving the signals as they were. One route per process.
int route(std::initializer_list<int> numbers, bool nonBlocking);
// Waits on a blocking reading end for the next signal; false once the pipe fails.
bool waitForOne(int fd);
// Takes every byte waiting on a non-blocking reading end.
void drain(int fd);

}  // namespace mira::SignalPipe
