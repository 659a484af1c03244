#pragma once
#include <functional>

namespace mira::test {

// Waits (polling, in real time) until `done` holds, up to `seconds`: for what other threads or
// processes make true. Work of the test's own queues goes through a FakeRunner instead. A check
// that starts a process polls less often (`every`, seconds).
bool waitUntil(const std::function<bool()>& done, double seconds, double every = 0.005);

}  // namespace mira::test
