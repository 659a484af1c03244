#pragma once
// What callbacks reported, in order, from whichever threads they ran on; a test waits for a
// count or a condition with a bounded deadline instead of sleeping.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace mira::test {

template <class T>
class CallRecorder {
public:
    void add(T value) {
        std::lock_guard lk(mu_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    // A callback that records its argument.
    std::function<void(T)> recorder() {
        return [this](T value) { add(std::move(value)); };
    }

    // Lets go of what was recorded (objects whose lifetime a test follows).
    void clear() {
        std::lock_guard lk(mu_);
        values_.clear();
    }

    std::vector<T> snapshot() const {
        std::lock_guard lk(mu_);
        return values_;
    }
    size_t count() const {
        std::lock_guard lk(mu_);
        return values_.size();
    }

    // True once `ok(values)` holds; it is asked under the recorder's lock.
    template <class Pred>
    bool waitUntil(Pred ok, double seconds = 10) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return ok(values_); });
    }
    bool waitForCount(size_t n, double seconds = 10) const {
        return waitUntil([n](const std::vector<T>& v) { return v.size() >= n; }, seconds);
    }
    bool waitFor(const T& value, double seconds = 10) const {
        return waitUntil([&](const std::vector<T>& v) { return std::find(v.begin(), v.end(), value) != v.end(); },
                         seconds);
    }
    // The value at `index` once it has come, else a default one.
    T waitForValue(size_t index, double seconds = 10) const {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return values_.size() > index; });
        return values_.size() > index ? values_[index] : T{};
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<T> values_;
};

}  // namespace mira::test
