#pragma once
#include <cstddef>
#include <functional>

namespace mira::test {

// Waits (polling, in real time) until `done` holds, up to `seconds`: for what other threads or
// processes make true. Work of the test's own queues goes through a FakeRunner instead. A check
// that starts a process polls less often (`every`, seconds).
bool waitUntil(const std::function<bool()>& done, double seconds, double every = 0.005);

// Threads of this process, from the kernel's list. A joined thread may linger there a moment:
// compare with waitUntil.
size_t threadCount();

}  // namespace mira::test
