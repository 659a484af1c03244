#pragma once
// Process-wide signal settings made once at start-up.

namespace mira::Signals {

// A write to a closed pipe, socket or X connection must fail with EPIPE where it happens, not
// kill the whole process through SIGPIPE: every write checks its result. Children started
// through Process get the default action back.
void ignoreBrokenPipes();

}  // namespace mira::Signals
