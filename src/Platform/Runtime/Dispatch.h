#pragma once
// Queues and timers: serial queues with labels, repeating timers, global queues by
// priority and the main queue. Every delay and every "now" goes through the clock here,
// so tests can install a VirtualClock and run long time-outs in no real time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mira {

using Task = std::function<void()>;

enum class Priority { userInteractive, userInitiated, normal, utility, background };

namespace Dispatch {
int runMain();
bool shutdown(double seconds);
}

// Runs a queue's work in place of a thread of its own (a test's single-threaded runner in
// virtual time). post and postAt may be called from any thread.
class QueueRunner {
public:
    virtual ~QueueRunner() = default;
    virtual double now() const = 0;
    // Runs the task soon, after the work posted before it.
    virtual void post(Task task) = 0;
    // Runs the task once `due` (on now()'s clock) has come.
    virtual void postAt(double due, Task task) = 0;
};

class Queue : public std::enable_shared_from_this<Queue> {
public:
    struct State;  // shared with the worker threads

    // A serial queue: tasks run one at a time, in the order they were posted.
    static std::shared_ptr<Queue> make(std::string label, Priority priority = Priority::normal);
    // A serial queue whose work the runner runs. It holds the runner weakly: once the runner
    // is gone, work posted to the queue is dropped. sync() runs the task at once on the caller,
    // which must be the runner's own thread.
    static std::shared_ptr<Queue> make(std::string label, Priority priority, std::weak_ptr<QueueRunner> runner);
    // The process-wide concurrent queues (a few workers each).
    static std::shared_ptr<Queue> global(Priority priority = Priority::normal);
    // The main queue: drained by Dispatch::runMain() or by the host's event loop (Dispatch::setMainDriver).
    static std::shared_ptr<Queue> main();
    // The queue whose task is running on this thread, or nullptr.
    static Queue* current();

    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const;
    bool isCurrent() const { return current() == this; }

    void async(Task task);
    // Runs the task on this queue and waits for it. Calling it from a task of this same
    // queue would deadlock, so it throws std::logic_error instead.
    void sync(const Task& task);
    // Posts the task after the delay (seconds, on the Dispatch clock). The task keeps the queue alive.
    void asyncAfter(double seconds, Task task);
    // Runs `f` at once on the calling thread as this queue's work (isCurrent() holds inside)
    // when the queue is idle: a serial queue with threads, nothing queued or running, not
    // closed. Work posted meanwhile waits until `f` returns. False, `f` not run, otherwise: the
    // caller then posts it. Short work handed on this way wakes no thread.
    template <class F>
    bool runHereIfIdle(F&& f) {
        Queue* previous = nullptr;
        if (!enterIfIdle(previous)) return false;
        struct Leave {
            Queue* q;
            Queue* previous;
            ~Leave() { q->leave(previous); }
        } leave{this, previous};
        f();
        return true;
    }

    // Number of tasks queued or running (for tests waiting for quiet).
    size_t pending() const;

    // The clock this queue's delays run on: its runner's, or Dispatch::now().
    double now() const;

private:
    friend int Dispatch::runMain();
    friend bool Dispatch::shutdown(double seconds);
    friend class Timer;
    // Queues the task; false when the queue is closed and the task was dropped.
    bool post(Task task);
    // Hands `post` to the delay service of this queue's clock, to run at `due`.
    void schedule(double due, Task post);
    bool enterIfIdle(Queue*& previous);
    void leave(Queue* previous);
    explicit Queue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A cancellable repeating timer: fires on its queue every interval, first after `interval`
// (or after `firstDelay` when given). Cancel is idempotent and safe from any thread; after
// cancel() returns on the timer's own queue no further fire runs.
class Timer {
public:
    static std::shared_ptr<Timer> repeating(std::shared_ptr<Queue> queue, double interval, Task fire,
                                            double firstDelay = -1);
    // Fires once, after `delay`, unless cancelled first. Holds its queue weakly, as above.
    static std::shared_ptr<Timer> once(std::shared_ptr<Queue> queue, double delay, Task fire);
    ~Timer();
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    Timer(std::shared_ptr<Queue> q, double interval, Task fire);
    void arm(double delay);
    std::weak_ptr<Queue> queue_;
    double interval_;  // 0: fires once
    Task fire_;
    std::atomic<bool> cancelled_{false};
    std::weak_ptr<Timer> self_;
};

// Time and queues for code that runs on queues: its "now", and the queues it makes. The program
// passes Scheduler::system(); tests pass a runner that works in virtual time.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual double now() const = 0;
    virtual double wallNow() const = 0;  // seconds since 1970, moving with now()
    virtual std::shared_ptr<Queue> makeQueue(std::string label, Priority priority = Priority::normal) = 0;
    // Real queues with threads of their own, on Dispatch::now().
    static std::shared_ptr<Scheduler> system();
};

class VirtualClock;

namespace Dispatch {
// Host clock: monotonic seconds (CLOCK_MONOTONIC), or virtual time when a VirtualClock is installed.
double now();
// Wall clock: seconds since 1970 (CLOCK_REALTIME), advancing with virtual time when installed.
double wallNow();

// Runs the main queue on the calling thread until quitMain(); returns the status given to quitMain.
int runMain();
void quitMain(int status = 0);
// Lets a host event loop (Qt) drive the main queue: `post` is called (from any thread) with a
// function that the host must run soon on its own thread; that function drains the main queue.
void setMainDriver(std::function<void(Task)> post);

// Ends the queues' threads before the process exits. The delay service stops (delayed work not
// yet due never runs), work left on the main queue is dropped, and every queue with threads of
// its own runs what was already posted to it and has its workers joined; work posted later is
// dropped. Waits at most `seconds` in all: false when a thread was still busy then (it is left
// running, so the caller must end the process without running static destructors).
bool shutdown(double seconds = 2.0);
}  // namespace Dispatch

// Virtual time for tests. While installed, Dispatch::now()/wallNow() read it and every
// asyncAfter/Timer waits for advance() instead of real time. Tasks still run on the real
// queue threads; advance() fires due work in deadline order and lets each round settle.
class VirtualClock {
public:
    explicit VirtualClock(double start = 1000.0, double wallStart = 1.7e9);
    ~VirtualClock();  // uninstalls
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    double now() const;
    // Moves time forward by `seconds`, firing every timer that falls due on the way, in order.
    void advance(double seconds);
    // Waits (in real time, bounded) until no queue has pending work.
    void settle(double maxRealSeconds = 2.0);
    // Number of delayed tasks waiting for a future time.
    size_t scheduled() const;

    static VirtualClock* installed();
};

}  // namespace mira
