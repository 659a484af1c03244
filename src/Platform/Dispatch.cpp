/*
 * Runs tasks on named queues, with delayed and repeating work, a main loop and a clock that can be
 * advanced by hand. Queue::async sends a task one of three ways: to the queue's runner, to the
 * main queue drained by runMain() or a driver, or to worker threads started on demand. Without a
 * runner, delayed work waits in a heap served by the TimerService thread or, while a VirtualClock
 * is installed, by its advance(). Worker tasks are counted in g_busy, which settle() watches to
 * learn when they are done.
 */
#include "Platform/Dispatch.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mira {

namespace {

// Work posted to worker queues and not yet finished; VirtualClock::settle waits for zero.
std::atomic<int64_t> g_busy{0};
std::atomic<VirtualClock*> g_virtual{nullptr};
// The queue whose task this thread is running, null outside tasks. Code that runs a task saves and
// restores it, so nested runs, as with sync() on a runner queue, come out right.
thread_local Queue* t_current = nullptr;

double clockSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A delayed piece of work: at `due`, `post` hands the real task to its queue.
struct Delayed {
    double due;
    uint64_t seq;
    Task post;
    // With std::greater the heap yields the earliest due first. Equal times go by seq: of two
    // entries due at 5.0 with seq 3 and 4, 3 comes out first, the order of scheduling.
    bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};
using DelayHeap = std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>>;
std::atomic<uint64_t> g_seq{0};

// The real-time delay service: one thread that posts due work to its queue.
class TimerService {
public:
    static TimerService& shared() {
        static TimerService* s = new TimerService;  // lives for the whole process
        return *s;
    }
    void schedule(double due, Task post) {
        {
            std::lock_guard lk(mu_);
            heap_.push(Delayed{due, g_seq++, std::move(post)});
        }
        cv_.notify_one();
    }

private:
    TimerService() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        pthread_setname_np(pthread_self(), "dispatch.timer");
        std::unique_lock lk(mu_);
        for (;;) {
            if (heap_.empty()) {
                cv_.wait(lk);
                continue;
            }
            double wait = heap_.top().due - clockSeconds(CLOCK_MONOTONIC);
            if (wait > 0) {
                // The wait releases the lock; on waking, the loop looks at the top again, as a new
                // entry may now come first. For waits above an hour the cap only adds extra
                // rounds.
                cv_.wait_for(lk, std::chrono::duration<double>(std::min(wait, 3600.0)));
                continue;
            }
            // top() is const, but moving out post leaves due and seq alone, which are what pop()
            // compares.
            Task post = std::move(const_cast<Delayed&>(heap_.top()).post);
            heap_.pop();
            lk.unlock();
            post();
            post = nullptr;  // release captured state outside the lock
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    DelayHeap heap_;
};

struct VirtualState {
    mutable std::mutex mu;
    double now = 0;
    double wallOffset = 0;
    DelayHeap heap;
};
// One state for every VirtualClock of the process, never freed: a racing Dispatch::now()
// that saw a clock installed may still read it after the clock is gone.
VirtualState* const g_vstate = new VirtualState;

// Schedules `post` at `due` on the clock in use (virtual when installed, else monotonic).
void scheduleDue(double due, Task post) {
    // The clock is chosen once, here: an entry put on one clock is not moved to the other when a
    // VirtualClock comes or goes.
    if (g_virtual.load()) {
        std::lock_guard lk(g_vstate->mu);
        g_vstate->heap.push(Delayed{due, g_seq++, std::move(post)});
        return;
    }
    TimerService::shared().schedule(due, std::move(post));
}

}  // namespace

// Shared by the Queue and its threads, so a worker can finish its loop after the Queue is
// destroyed. mu guards tasks, running, closing and threads.
struct Queue::State {
    std::string label;
    Priority priority;
    int workers;       // 0: drained by the main loop or a host driver
    Queue* owner = nullptr;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    size_t running = 0;
    bool closing = false;
    std::vector<std::thread> threads;
    bool countsForSettle = true;
    std::weak_ptr<QueueRunner> runner;  // set: the runner runs the work, no threads
    bool hasRunner = false;

    void workerLoop() {
        std::string name = label.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return closing || !tasks.empty(); });
            if (tasks.empty()) return;  // closing and drained
            Task t = std::move(tasks.front());
            tasks.pop_front();
            ++running;
            lk.unlock();
            Queue* previous = t_current;
            t_current = owner;
            t();
            t = nullptr;  // may release the last reference to the queue: no lock held here
            t_current = previous;
            lk.lock();
            --running;
            // Lowered only after the task ran and was released, so work it posted to another
            // worker queue is already counted and g_busy does not touch zero in between.
            if (countsForSettle) --g_busy;
        }
    }
};

namespace {
struct MainLoop {
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    int status = 0;
    std::function<void(Task)> driver;
};
MainLoop& mainLoop() {
    static MainLoop* m = new MainLoop;
    return *m;
}

// Runs every task queued on the main queue right now; used by runMain and host drivers.
bool runOneMainTask(Queue::State& st, Queue* q) {
    Task t;
    {
        std::lock_guard lk(st.mu);
        if (st.tasks.empty()) return false;
        t = std::move(st.tasks.front());
        st.tasks.pop_front();
        ++st.running;
    }
    Queue* previous = t_current;
    t_current = q;
    t();
    t = nullptr;
    t_current = previous;
    std::lock_guard lk(st.mu);
    --st.running;
    return true;
}
}  // namespace

Queue::Queue(std::shared_ptr<State> state) : state_(std::move(state)) {
    state_->owner = this;
}

std::shared_ptr<Queue> Queue::make(std::string label, Priority priority) {
    auto st = std::make_shared<State>();
    st->label = std::move(label);
    st->priority = priority;
    st->workers = 1;
    return std::shared_ptr<Queue>(new Queue(st));
}

std::shared_ptr<Queue> Queue::make(std::string label, Priority priority, std::weak_ptr<QueueRunner> runner) {
    auto q = make(std::move(label), priority);
    q->state_->runner = std::move(runner);
    q->state_->hasRunner = true;
    q->state_->countsForSettle = false;
    return q;
}

// Up to four threads per priority, so tasks here may run side by side and finish out of order. The
// array is never freed, so no destructor joins these threads at exit.
std::shared_ptr<Queue> Queue::global(Priority priority) {
    static std::mutex mu;
    static std::shared_ptr<Queue>* queues = new std::shared_ptr<Queue>[5];
    std::lock_guard lk(mu);
    auto& q = queues[int(priority)];
    if (!q) {
        static const char* names[] = {"global.ui", "global.initiated", "global.default", "global.utility",
                                      "global.background"};
        auto st = std::make_shared<State>();
        st->label = names[int(priority)];
        st->priority = priority;
        st->workers = 4;
        q = std::shared_ptr<Queue>(new Queue(st));
    }
    return q;
}

std::shared_ptr<Queue> Queue::main() {
    static std::shared_ptr<Queue>* q = [] {
        auto st = std::make_shared<State>();
        st->label = "main";
        st->priority = Priority::userInteractive;
        st->workers = 0;
        st->countsForSettle = false;
        return new std::shared_ptr<Queue>(new Queue(st));
    }();
    return *q;
}

Queue* Queue::current() { return t_current; }

// Queued tasks hold a reference to the queue, so none are waiting by now. Threads are moved out
// under the lock but joined outside it, because a worker needs mu to see closing and leave.
Queue::~Queue() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(state_->mu);
        state_->closing = true;
        state_->owner = nullptr;
        threads.swap(state_->threads);
    }
    state_->cv.notify_all();
    for (auto& th : threads) {
        // The last reference may drop inside one of our own tasks: never join the current thread.
        if (th.get_id() == std::this_thread::get_id())
            th.detach();
        else
            th.join();
    }
}

const std::string& Queue::label() const { return state_->label; }

size_t Queue::pending() const {
    std::lock_guard lk(state_->mu);
    return state_->tasks.size() + state_->running;
}

void Queue::async(Task task) {
    // Queued work keeps its queue alive, as a posted block does.
    Task wrapped = [self = shared_from_this(), t = std::move(task)]() mutable {
        t();
        t = nullptr;
    };
    State& st = *state_;
    // Work for a runner that no longer exists is dropped.
    if (st.hasRunner) {
        if (auto runner = st.runner.lock())
            runner->post([self = shared_from_this(), t = std::move(wrapped)]() mutable {
                Queue* previous = t_current;
                t_current = self.get();
                t();
                t = nullptr;
                t_current = previous;
            });
        return;
    }
    if (st.workers == 0) {
        std::function<void(Task)> driver;
        {
            std::lock_guard lk(st.mu);
            st.tasks.push_back(std::move(wrapped));
        }
        {
            auto& ml = mainLoop();
            std::lock_guard lk(ml.mu);
            driver = ml.driver;
        }
        // The driver was copied so that it is called without a lock and may run the drain at once.
        // One drain empties the queue, so a drain posted for a later task may find nothing to do.
        if (driver) {
            std::weak_ptr<State> weak = state_;
            driver([weak] {
                if (auto s = weak.lock())
                    while (runOneMainTask(*s, s->owner)) {
                    }
            });
        } else {
            mainLoop().cv.notify_all();
        }
        return;
    }
    {
        std::lock_guard lk(st.mu);
        if (st.countsForSettle) ++g_busy;
        st.tasks.push_back(std::move(wrapped));
        // Adds a thread only when the existing ones cannot take all the work. With 1 thread busy
        // and 1 task now queued, 1 + 1 > 1 starts a second; with that thread idle, 0 + 1 > 1 fails
        // and it is woken instead.
        if (int(st.threads.size()) < st.workers && st.tasks.size() > 0 &&
            (st.threads.size() == 0 || st.running + st.tasks.size() > st.threads.size())) {
            std::shared_ptr<State> keep = state_;
            st.threads.emplace_back([keep] { keep->workerLoop(); });
        }
    }
    st.cv.notify_one();
}

// Blocks the caller until the task has run, which is why references can be captured below. On its
// own queue it would wait for itself, hence the exception; two queues syncing onto each other
// would also wait for ever.
void Queue::sync(const Task& task) {
    if (isCurrent()) throw std::logic_error("Queue::sync called on its own queue \"" + label() + "\"");
    if (state_->hasRunner) {
        // One thread runs every queue of the runner: nothing else can be running on this one.
        Queue* previous = t_current;
        t_current = this;
        task();
        t_current = previous;
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    async([&] {
        task();
        done.set_value();
    });
    fut.wait();
}

void Queue::asyncAfter(double seconds, Task task) {
    schedule(now() + std::max(0.0, seconds),
             [self = shared_from_this(), t = std::move(task)]() mutable { self->async(std::move(t)); });
}

double Queue::now() const {
    if (state_->hasRunner) {
        if (auto runner = state_->runner.lock()) return runner->now();
    }
    return Dispatch::now();
}

// The due time must come from now() of the same queue, as a runner may keep its own clock. If the
// runner is gone, the work is dropped.
void Queue::schedule(double due, Task post) {
    if (state_->hasRunner) {
        if (auto runner = state_->runner.lock()) runner->postAt(due, std::move(post));
        return;
    }
    scheduleDue(due, std::move(post));
}

// ---- Timer

Timer::Timer(std::shared_ptr<Queue> q, double interval, Task fire)
    : queue_(q), interval_(interval > 0 ? interval : 0.001), fire_(std::move(fire)) {}

// The pending tick holds the timer weakly, so the caller must keep the returned pointer: once it
// is dropped, no new tick starts. A negative firstDelay means one full interval.
std::shared_ptr<Timer> Timer::repeating(std::shared_ptr<Queue> queue, double interval, Task fire, double firstDelay) {
    auto t = std::shared_ptr<Timer>(new Timer(std::move(queue), interval, std::move(fire)));
    t->self_ = t;
    t->arm(firstDelay >= 0 ? firstDelay : t->interval_);
    return t;
}

// Schedules one tick, which arms the next before it posts fire_. With interval 1, a tick due at
// 10.0 but handled at 10.2 asks for a delay of 0.8 and is next due at 11.0; handled at 13.5, the
// delay is 0 and a single late tick follows. cancelled_ is tested again on the queue, so a cancel
// made after the posting still counts.
void Timer::arm(double delay) {
    auto queue = queue_.lock();
    if (!queue) return;
    std::weak_ptr<Timer> weak = self_;
    double due = queue->now() + std::max(0.0, delay);
    queue->schedule(due, [weak, due] {
        auto t = weak.lock();
        if (!t || t->cancelled_) return;
        auto q = t->queue_.lock();
        if (!q) return;
        // Re-arm from the due time, not from now, so lateness never adds up; a tick
        // missed entirely is not made up for with a burst.
        t->arm(std::max(0.0, due + t->interval_ - q->now()));
        q->async([weak] {
            auto t = weak.lock();
            if (t && !t->cancelled_ && t->fire_) t->fire_();
        });
    });
}

Timer::~Timer() { cancelled_ = true; }

void Timer::cancel() { cancelled_ = true; }

// ---- Scheduler

namespace {
class SystemScheduler : public Scheduler {
public:
    double now() const override { return Dispatch::now(); }
    double wallNow() const override { return Dispatch::wallNow(); }
    std::shared_ptr<Queue> makeQueue(std::string label, Priority priority) override {
        return Queue::make(std::move(label), priority);
    }
};
}  // namespace

std::shared_ptr<Scheduler> Scheduler::system() {
    static const std::shared_ptr<Scheduler>* s = new std::shared_ptr<Scheduler>(std::make_shared<SystemScheduler>());
    return *s;
}

// ---- Clock and main loop

double Dispatch::now() {
    if (g_virtual.load()) {
        std::lock_guard lk(g_vstate->mu);
        return g_vstate->now;
    }
    return clockSeconds(CLOCK_MONOTONIC);
}

double Dispatch::wallNow() {
    if (g_virtual.load()) {
        std::lock_guard lk(g_vstate->mu);
        return g_vstate->now + g_vstate->wallOffset;
    }
    return clockSeconds(CLOCK_REALTIME);
}

int Dispatch::runMain() {
    auto q = Queue::main();
    auto& ml = mainLoop();
    for (;;) {
        {
            std::unique_lock lk(ml.mu);
            // Checked before each task, so a quit leaves later tasks queued. The flag is cleared
            // to let runMain() be called again; a quit set before the first call makes it return
            // at once.
            if (ml.quit) {
                ml.quit = false;
                return ml.status;
            }
        }
        if (runOneMainTask(*q->state_, q.get())) continue;
        std::unique_lock lk(ml.mu);
        if (ml.quit) continue;
        // The 50 ms limit covers a task posted between the empty check above and this wait, whose
        // notification nobody was waiting for.
        ml.cv.wait_for(lk, std::chrono::milliseconds(50));
    }
}

void Dispatch::quitMain(int status) {
    auto& ml = mainLoop();
    {
        std::lock_guard lk(ml.mu);
        ml.quit = true;
        ml.status = status;
    }
    ml.cv.notify_all();
}

void Dispatch::setMainDriver(std::function<void(Task)> post) {
    auto& ml = mainLoop();
    std::lock_guard lk(ml.mu);
    ml.driver = std::move(post);
}

// ---- VirtualClock

VirtualClock::VirtualClock(double start, double wallStart) {
    std::lock_guard lk(g_vstate->mu);
    if (g_virtual.load()) throw std::logic_error("a VirtualClock is already installed");
    g_vstate->now = start;
    // Starting at 10 with wall time 1000 stores 990; after advance(5) the wall clock reads 15 +
    // 990 = 1005.
    g_vstate->wallOffset = wallStart - start;
    g_vstate->heap = DelayHeap();
    g_virtual = this;
}

VirtualClock::~VirtualClock() {
    settle();
    g_virtual = nullptr;
    // Work still scheduled in virtual time never fires; drop it outside any lock.
    DelayHeap dropped;
    {
        std::lock_guard lk(g_vstate->mu);
        dropped.swap(g_vstate->heap);
    }
    while (!dropped.empty()) dropped.pop();
}

VirtualClock* VirtualClock::installed() { return g_virtual.load(); }

double VirtualClock::now() const {
    std::lock_guard lk(g_vstate->mu);
    return g_vstate->now;
}

size_t VirtualClock::scheduled() const {
    std::lock_guard lk(g_vstate->mu);
    return g_vstate->heap.size();
}

// Gives up after maxRealSeconds even if work goes on. A task on a worker queue that calls this
// counts itself in g_busy and so waits the full time. Tasks on the main queue and on runner queues
// are not counted.
void VirtualClock::settle(double maxRealSeconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxRealSeconds);
    // Quiet twice in a row, so work that a finishing task posts elsewhere is seen too.
    int quiet = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (g_busy.load() == 0) {
            if (++quiet >= 2) return;
        } else {
            quiet = 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Runs due work in time order, with the clock standing at the entry's due time and workers settled
// between steps. From 0 with entries due at 1 and 3, advance(2) sets 1, posts the first, then
// stops and sets 2. Work scheduled on the way runs in the same call if it falls within the target.
void VirtualClock::advance(double seconds) {
    double target;
    {
        std::lock_guard lk(g_vstate->mu);
        target = g_vstate->now + std::max(0.0, seconds);
    }
    settle();
    for (;;) {
        Task post;
        {
            std::lock_guard lk(g_vstate->mu);
            if (g_vstate->heap.empty() || g_vstate->heap.top().due > target) break;
            post = std::move(const_cast<Delayed&>(g_vstate->heap.top()).post);
            // An entry already overdue does not turn the clock back.
            g_vstate->now = std::max(g_vstate->now, g_vstate->heap.top().due);
            g_vstate->heap.pop();
        }
        post();
        post = nullptr;
        settle();
    }
    std::lock_guard lk(g_vstate->mu);
    g_vstate->now = target;
}

}  // namespace mira
