#include "Platform/Runtime/Dispatch.h"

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
    bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};
using DelayHeap = std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>>;
std::atomic<uint64_t> g_seq{0};

// The real-time delay service: one thread, started by the first delay, that posts due work
// to its queue. stop() ends and joins it; work not yet due is dropped, never run.
class TimerService {
public:
    void schedule(double due, Task post) {
        bool sooner = false;  // the thread sleeps until the earliest work: only sooner work wakes it
        {
            std::lock_guard lk(mu_);
            if (!stopped_) {
                sooner = heap_.empty() || due < heap_.top().due;
                heap_.push(Delayed{due, g_seq++, std::move(post)});
                if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
            }
        }
        if (sooner) cv_.notify_one();
        post = nullptr;  // dropped after stop: released outside the lock
    }

    // Waits at most until `deadline` for the thread to end; false when it is still busy in a
    // task (it is then left running).
    bool stop(std::chrono::steady_clock::time_point deadline) {
        DelayHeap dropped;
        std::thread thread;
        {
            std::unique_lock lk(mu_);
            stopped_ = true;
            dropped.swap(heap_);
            cv_.notify_all();
            if (!finished_.wait_until(lk, deadline, [&] { return !thread_.joinable() || ended_; })) return false;
            thread.swap(thread_);
        }
        if (thread.joinable()) thread.join();
        while (!dropped.empty()) dropped.pop();
        return true;
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "dispatch.timer");
        std::unique_lock lk(mu_);
        while (!stopped_) {
            if (heap_.empty()) {
                cv_.wait(lk);
                continue;
            }
            double wait = heap_.top().due - clockSeconds(CLOCK_MONOTONIC);
            if (wait > 0) {
                cv_.wait_for(lk, std::chrono::duration<double>(std::min(wait, 3600.0)));
                continue;
            }
            Task post = std::move(const_cast<Delayed&>(heap_.top()).post);
            heap_.pop();
            lk.unlock();
            post();
            post = nullptr;  // release captured state outside the lock
            lk.lock();
        }
        ended_ = true;
        finished_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_, finished_;
    DelayHeap heap_;
    std::thread thread_;
    bool stopped_ = false, ended_ = false;
};

// Never destroyed: a static destructor may still post a delay, which is then dropped.
TimerService& timerService() {
    static TimerService* s = new TimerService;
    return *s;
}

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
    if (g_virtual.load()) {
        std::lock_guard lk(g_vstate->mu);
        g_vstate->heap.push(Delayed{due, g_seq++, std::move(post)});
        return;
    }
    timerService().schedule(due, std::move(post));
}

}  // namespace

struct Queue::State {
    std::string label;
    Priority priority;
    int workers;       // 0: drained by the main loop or a host driver
    Queue* owner = nullptr;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    size_t running = 0;
    bool lent = false;  // a caller runs work as this queue's, on its own thread
    bool closing = false;
    std::vector<std::thread> threads;
    size_t started = 0, exited = 0;  // worker threads, ever
    std::condition_variable gone;    // a worker ended
    bool countsForSettle = true;
    std::weak_ptr<QueueRunner> runner;  // set: the runner runs the work, no threads
    bool hasRunner = false;

    void workerLoop() {
        std::string name = label.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return (closing && tasks.empty()) || (!tasks.empty() && !lent); });
            if (tasks.empty()) {  // closing and drained
                ++exited;
                gone.notify_all();
                return;
            }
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
            if (countsForSettle) --g_busy;
        }
    }
};

namespace {
// Every queue that has started worker threads, so that Dispatch::shutdown can join them all,
// and the threads of queues released from one of their own tasks (a thread cannot join
// itself), joined once they have ended. Never destroyed: used until the process ends.
struct WorkerRegistry {
    struct Orphan {
        std::shared_ptr<Queue::State> state;
        std::vector<std::thread> threads;
    };
    std::mutex mu;
    std::atomic<bool> shutDown{false};
    std::vector<std::weak_ptr<Queue::State>> queues;
    std::vector<Orphan> orphans;

    void add(const std::shared_ptr<Queue::State>& st) {
        std::lock_guard lk(mu);
        std::erase_if(queues, [](const auto& w) { return w.expired(); });
        queues.push_back(st);
    }
    // Joins the orphans that have ended; the caller holds no queue's lock.
    void adopt(Orphan orphan) {
        std::vector<Orphan> ended;
        {
            std::lock_guard lk(mu);
            auto split = std::partition(orphans.begin(), orphans.end(), [](const Orphan& o) {
                std::lock_guard g(o.state->mu);
                return o.state->exited < o.state->started;
            });
            std::move(split, orphans.end(), std::back_inserter(ended));
            orphans.erase(split, orphans.end());
            orphans.push_back(std::move(orphan));
        }
        for (auto& o : ended)
            for (auto& th : o.threads) th.join();
    }
};
WorkerRegistry& workers() {
    static WorkerRegistry* r = new WorkerRegistry;
    return *r;
}

// Closes the queue and waits until `deadline` for its workers to run what was posted and
// end; joins them when they did. False when one is still busy (it is left running).
bool closeAndJoin(Queue::State& st, std::chrono::steady_clock::time_point deadline) {
    std::vector<std::thread> threads;
    bool ended;
    {
        std::unique_lock lk(st.mu);
        st.closing = true;
        st.cv.notify_all();
        ended = st.gone.wait_until(lk, deadline, [&] { return st.exited >= st.started; });
        threads.swap(st.threads);
    }
    for (auto& th : threads) {
        if (ended) th.join();
        else th.detach();  // still busy: left running, as reported
    }
    return ended;
}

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

Queue::~Queue() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(state_->mu);
        state_->closing = true;
        state_->owner = nullptr;
        threads.swap(state_->threads);
    }
    state_->cv.notify_all();
    // The last reference may drop inside one of our own tasks: that thread cannot join itself,
    // so the registry joins it once it has ended.
    bool onOwnThread = std::any_of(threads.begin(), threads.end(),
                                   [](const std::thread& th) { return th.get_id() == std::this_thread::get_id(); });
    if (onOwnThread) {
        workers().adopt({state_, std::move(threads)});
        return;
    }
    for (auto& th : threads) th.join();
}

const std::string& Queue::label() const { return state_->label; }

size_t Queue::pending() const {
    std::lock_guard lk(state_->mu);
    return state_->tasks.size() + state_->running + (state_->lent ? 1 : 0);
}

void Queue::async(Task task) { post(std::move(task)); }

bool Queue::post(Task task) {
    // Queued work keeps its queue alive, as a posted block does.
    Task wrapped = [self = shared_from_this(), t = std::move(task)]() mutable {
        t();
        t = nullptr;
    };
    State& st = *state_;
    if (st.hasRunner) {
        if (auto runner = st.runner.lock())
            runner->post([self = shared_from_this(), t = std::move(wrapped)]() mutable {
                Queue* previous = t_current;
                t_current = self.get();
                t();
                t = nullptr;
                t_current = previous;
            });
        return true;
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
        return true;
    }
    bool first = false, accepted = false;
    {
        std::lock_guard lk(st.mu);
        // Closed, or no thread may start any more: the work is dropped, on return, outside the lock.
        if (!st.closing && !(st.threads.empty() && workers().shutDown.load())) {
            accepted = true;
            if (st.countsForSettle) ++g_busy;
            st.tasks.push_back(std::move(wrapped));
            if (int(st.threads.size()) < st.workers &&
                (st.threads.size() == 0 || st.running + st.tasks.size() > st.threads.size())) {
                std::shared_ptr<State> keep = state_;
                st.threads.emplace_back([keep] { keep->workerLoop(); });
                first = st.started++ == 0;
            }
        }
    }
    if (first) workers().add(state_);
    st.cv.notify_one();
    return accepted;
}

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
    if (post([&] {
            task();
            done.set_value();
        })) {
        fut.wait();
        return;
    }
    // Closed at exit, its workers gone: nothing else runs on it, so the caller may.
    Queue* previous = t_current;
    t_current = this;
    task();
    t_current = previous;
}

bool Queue::enterIfIdle(Queue*& previous) {
    State& st = *state_;
    if (st.hasRunner || st.workers != 1) return false;
    {
        std::lock_guard lk(st.mu);
        if (st.closing || st.lent || st.running || !st.tasks.empty()) return false;
        st.lent = true;
    }
    previous = t_current;
    t_current = this;
    return true;
}

void Queue::leave(Queue* previous) {
    t_current = previous;
    State& st = *state_;
    bool waiting;
    {
        std::lock_guard lk(st.mu);
        st.lent = false;
        waiting = !st.tasks.empty();
    }
    if (waiting) st.cv.notify_all();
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

std::shared_ptr<Timer> Timer::repeating(std::shared_ptr<Queue> queue, double interval, Task fire, double firstDelay) {
    auto t = std::shared_ptr<Timer>(new Timer(std::move(queue), interval, std::move(fire)));
    t->self_ = t;
    t->arm(firstDelay >= 0 ? firstDelay : t->interval_);
    return t;
}

std::shared_ptr<Timer> Timer::once(std::shared_ptr<Queue> queue, double delay, Task fire) {
    auto t = std::shared_ptr<Timer>(new Timer(std::move(queue), 1, std::move(fire)));
    t->interval_ = 0;
    t->self_ = t;
    t->arm(delay);
    return t;
}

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
        if (t->interval_ > 0) t->arm(std::max(0.0, due + t->interval_ - q->now()));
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
            if (ml.quit) {
                ml.quit = false;
                return ml.status;
            }
        }
        if (runOneMainTask(*q->state_, q.get())) continue;
        std::unique_lock lk(ml.mu);
        if (ml.quit) continue;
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

bool Dispatch::shutdown(double seconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(seconds, 0.0)));
    auto& registry = workers();
    // Delays first: what they drop may release queues, whose owners then join them here.
    bool joined = timerService().stop(deadline);
    // Work the main loop will never run.
    std::deque<Task> leftovers;
    {
        auto main = Queue::main();
        std::lock_guard lk(main->state_->mu);
        leftovers.swap(main->state_->tasks);
    }
    leftovers.clear();
    registry.shutDown = true;
    // A queue whose first thread started during the sweep registers after it: sweep until none is new.
    std::vector<std::shared_ptr<Queue::State>> done;
    for (;;) {
        std::vector<std::shared_ptr<Queue::State>> open;
        {
            std::lock_guard lk(registry.mu);
            for (auto& w : registry.queues)
                if (auto st = w.lock(); st && std::find(done.begin(), done.end(), st) == done.end())
                    open.push_back(std::move(st));
        }
        if (open.empty()) break;
        for (auto& st : open) {
            joined = closeAndJoin(*st, deadline) && joined;
            done.push_back(std::move(st));
        }
    }
    std::vector<WorkerRegistry::Orphan> orphans;
    {
        std::lock_guard lk(registry.mu);
        orphans.swap(registry.orphans);
    }
    for (auto& o : orphans) {
        bool ended;
        {
            std::unique_lock lk(o.state->mu);
            ended = o.state->gone.wait_until(lk, deadline, [&] { return o.state->exited >= o.state->started; });
        }
        if (ended) {
            for (auto& th : o.threads) th.join();
        } else {
            joined = false;
            for (auto& th : o.threads) th.detach();  // still busy: left running, as reported
        }
    }
    return joined;
}

// ---- VirtualClock

VirtualClock::VirtualClock(double start, double wallStart) {
    std::lock_guard lk(g_vstate->mu);
    if (g_virtual.load()) throw std::logic_error("a VirtualClock is already installed");
    g_vstate->now = start;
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
