/*
 * Runs queued work on the thread that asks for it, with a clock that moves only in advance().
 * Posted tasks enter a ready list, from which runReady() takes them one at a time; delayed tasks
 * sit in a map ordered by due time until advance() reaches them. One mutex guards both lists and
 * the clock, and tasks run with it released, so they can post more work.
 */
#include "Kit/FakeRunner.h"

#include <chrono>

namespace mira::test {

std::shared_ptr<FakeRunner> FakeRunner::make(double start) {
    return std::shared_ptr<FakeRunner>(new FakeRunner(start));
}

FakeRunner::~FakeRunner() {
    // The tasks may hold the last references to queues and sessions: let them go unlocked.
    std::deque<Task> ready;
    std::multimap<std::pair<double, uint64_t>, Task> delayed;
    {
        std::lock_guard lk(mu_);
        ready.swap(ready_);
        delayed.swap(delayed_);
    }
}

double FakeRunner::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

std::shared_ptr<Queue> FakeRunner::makeQueue(std::string label, Priority priority) {
    // weak_from_this() works only on an object owned by a shared_ptr, which is why make() is the
    // way to create a runner.
    return Queue::make(std::move(label), priority, weak_from_this());
}

void FakeRunner::post(Task task) {
    {
        std::lock_guard lk(mu_);
        ready_.push_back(std::move(task));
    }
    arrived_.notify_all();
}

void FakeRunner::postAt(double due, Task task) {
    std::lock_guard lk(mu_);
    // The sequence number keeps tasks with equal due times in posting order.
    delayed_.emplace(std::make_pair(due, seq_++), std::move(task));
}

Task FakeRunner::takeReady() {
    std::lock_guard lk(mu_);
    if (ready_.empty()) return nullptr;
    Task t = std::move(ready_.front());
    ready_.pop_front();
    return t;
}

size_t FakeRunner::runReady() {
    size_t ran = 0;
    // An empty Task marks the end of the list.
    while (Task t = takeReady()) {
        t();
        ++ran;
    }
    return ran;
}

void FakeRunner::advance(double seconds) {
    // From 1000, advance(5) with tasks due at 1002 and 1004 sets the clock to 1002, 1004 and
    // finally 1005. A task posted on the way for 1003 also runs in this call.
    double target = now() + std::max(0.0, seconds);
    runReady();
    for (;;) {
        Task t;
        {
            std::lock_guard lk(mu_);
            if (delayed_.empty() || delayed_.begin()->first.first > target) break;
            auto first = delayed_.begin();
            // A task that was already overdue must not turn the clock back.
            now_ = std::max(now_, first->first.first);
            t = std::move(first->second);
            delayed_.erase(first);
        }
        t();
        // Frees what the task captured before the ready work runs.
        t = nullptr;
        runReady();
    }
    std::lock_guard lk(mu_);
    now_ = target;
}

bool FakeRunner::runUntil(const std::function<bool()>& done, double realSeconds) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(realSeconds));
    for (;;) {
        runReady();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        // Woken by new work; the short bound re-checks what other threads change without posting.
        std::unique_lock lk(mu_);
        arrived_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)),
                            [&] { return !ready_.empty(); });
    }
}

size_t FakeRunner::scheduled() const {
    std::lock_guard lk(mu_);
    return delayed_.size();
}

bool waitGuarded(FakeRunner* runner, std::mutex& mu, std::condition_variable& changed,
                 const std::function<bool()>& done, double seconds) {
    if (runner) {
        return runner->runUntil(
            [&] {
                std::lock_guard lk(mu);
                return done();
            },
            seconds);
    }
    std::unique_lock lk(mu);
    return changed.wait_for(lk, std::chrono::duration<double>(seconds), done);
}

}  // namespace mira::test
