/*
 * Polling and thread-counting helpers for tests; the thread count comes from the entries Linux
 * lists under /proc/self/task.
 */
#include "Kit/Wait.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace mira::test {

bool waitUntil(const std::function<bool()>& done, double seconds, double every) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so zero seconds still allows one try.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(every));
    }
    return true;
}

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace mira::test
