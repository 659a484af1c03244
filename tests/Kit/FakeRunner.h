#pragma once
// A single-threaded runner in virtual time: the queues it makes run their work on the test's
// thread, only while the test runs them, and their delays and timers wait for advance(). Work
// may be posted from any thread (a socket's reader, the encoder); the test decides when it runs.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Platform/Runtime/Dispatch.h"

namespace mira::test {

class FakeRunner : public Scheduler, public QueueRunner, public std::enable_shared_from_this<FakeRunner> {
public:
    static std::shared_ptr<FakeRunner> make(double start = 1000.0);
    ~FakeRunner() override;  // drops what never ran

    double now() const override;
    double wallNow() const override { return now() + 1.7e9 - 1000.0; }
    std::shared_ptr<Queue> makeQueue(std::string label, Priority priority = Priority::normal) override;
    void post(Task task) override;
    void postAt(double due, Task task) override;

    // Runs ready work, including work that it posts, until none is left; returns how many ran.
    size_t runReady();
    // Moves time on by `seconds`, running ready work and each delayed task as it falls due, in
    // time order; time stops at every due task on the way.
    void advance(double seconds);
    // Runs work as it arrives until `done()` holds (checked after each task and each arrival),
    // waiting in real time for work from other threads at most `realSeconds`. Time stands still.
    bool runUntil(const std::function<bool()>& done, double realSeconds = 20);
    // Delayed tasks not yet due.
    size_t scheduled() const;

private:
    explicit FakeRunner(double start) : now_(start) {}
    Task takeReady();

    mutable std::mutex mu_;
    std::condition_variable arrived_;
    double now_;
    std::deque<Task> ready_;
    std::multimap<std::pair<double, uint64_t>, Task> delayed_;  // by due time, then posting order
    uint64_t seq_ = 0;
};

// Waits until `done` holds, looked at under `mu`: on the runner, running its work meanwhile, when
// there is one (the callbacks that change it run there), else on `changed`, which they notify.
bool waitGuarded(FakeRunner* runner, std::mutex& mu, std::condition_variable& changed,
                 const std::function<bool()>& done, double seconds);

}  // namespace mira::test
