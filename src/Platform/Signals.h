#pragma once
// Process-wide signal settings made once at start-up, and what a started child gets instead.
#include <spawn.h>

namespace mira::Signals {

// A write to a closed pipe, socket or X connection must fail with EPIPE where it happens, not
// kill the whole process through SIGPIPE: every write checks its result. Children started
// through Process get the default action back.
void ignoreBrokenPipes();

// Initialises `attr` so that the child starts with every signal at its default action and none
// blocked, whatever this process ignores or blocks. The caller destroys it.
void initChildAttributes(posix_spawnattr_t& attr);

}  // namespace mira::Signals
