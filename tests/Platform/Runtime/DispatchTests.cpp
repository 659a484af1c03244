#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kit/FakeRunner.h"
#include "Kit/Wait.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;
using namespace std::chrono_literals;

namespace {
// Waits in real time for a condition that other threads make true.
bool eventually(const std::function<bool()>& cond, double seconds = 10) { return test::waitUntil(cond, seconds); }

double realSeconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs a queue's delayed work only when the test says, at a "now" the test sets: a timer
// service that wakes late.
struct LateRunner : QueueRunner {
    double clock = 0;
    std::vector<std::pair<double, Task>> delayed;
    std::vector<Task> ready;
    double now() const override { return clock; }
    void post(Task t) override { ready.push_back(std::move(t)); }
    void postAt(double due, Task t) override { delayed.emplace_back(due, std::move(t)); }
    // Runs the one delayed task at `lateBy` after its due time, then what it posted; returns the due time.
    double fireLate(double lateBy) {
        EXPECT_EQ(delayed.size(), 1u);
        auto [due, task] = std::move(delayed.front());
        delayed.erase(delayed.begin());
        clock = due + lateBy;
        task();
        auto work = std::move(ready);
        for (auto& t : work) t();
        return due;
    }
};
}  // namespace

TEST(VirtualTime, A45SecondWatchdogCostsNoRealTime) {
    VirtualClock vc(500.0);
    auto q = Queue::make("watchdog");
    std::atomic<bool> fired{false};
    double firedAt = 0;
    auto started = std::chrono::steady_clock::now();
    q->asyncAfter(45.0, [&] {
        firedAt = Dispatch::now();
        fired = true;
    });
    vc.advance(44.9);
    EXPECT_FALSE(fired);
    vc.advance(0.2);
    EXPECT_TRUE(fired);
    EXPECT_DOUBLE_EQ(firedAt, 545.0);
    EXPECT_DOUBLE_EQ(Dispatch::now(), 545.1);
    EXPECT_LT(realSeconds(started), 10.0);
}

TEST(VirtualTime, DelayedWorkFiresInDeadlineOrderAcrossQueues) {
    VirtualClock vc(0.0, 1000.0);
    auto a = Queue::make("a"), b = Queue::make("b");
    std::mutex mu;
    std::vector<std::pair<std::string, double>> seen;
    auto note = [&](std::string name) {
        return [&, name] {
            std::lock_guard lk(mu);
            seen.emplace_back(name, Dispatch::now());
        };
    };
    a->asyncAfter(3, note("third"));
    b->asyncAfter(1, note("first"));
    a->asyncAfter(2, note("second"));
    b->asyncAfter(2, note("second-b"));  // same deadline: posting order
    EXPECT_EQ(vc.scheduled(), 4u);
    vc.advance(10);
    std::vector<std::pair<std::string, double>> want{{"first", 1}, {"second", 2}, {"second-b", 2}, {"third", 3}};
    EXPECT_EQ(seen, want);
    EXPECT_DOUBLE_EQ(Dispatch::wallNow(), 1010.0);
}

TEST(VirtualTime, RepeatingTimersFireEachIntervalUntilCancelledOrDropped) {
    VirtualClock vc;
    auto q = Queue::make("timer");
    std::atomic<int> ticks{0}, eager{0}, dropped{0};
    auto timer = Timer::repeating(q, 1.0, [&] { ++ticks; });
    auto first = Timer::repeating(
        q, 2.0, [&] { ++eager; }, 0.0);
    auto loose = Timer::repeating(q, 0.5, [&] { ++dropped; });
    vc.advance(10.5);
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(eager, 6);  // at 0, 2, 4, 6, 8, 10
    EXPECT_EQ(dropped, 21);

    timer->cancel();
    timer->cancel();  // idempotent
    EXPECT_TRUE(timer->cancelled());
    loose.reset();
    vc.advance(5);
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(dropped, 21);
    EXPECT_EQ(eager, 8);
}

TEST(VirtualTime, CancelFromInsideTheFireStopsFurtherFires) {
    VirtualClock vc;
    auto q = Queue::make("self-cancel");
    std::atomic<int> fires{0};
    std::weak_ptr<Timer> weak;
    auto timer = Timer::repeating(q, 1.0, [&] {
        if (++fires == 3)
            if (auto t = weak.lock()) t->cancel();
    });
    weak = timer;
    vc.advance(10);
    EXPECT_EQ(fires, 3);
}

TEST(Dispatch, RealDelaysAndTimersFireWithoutAVirtualClock) {
    auto q = Queue::make("real");
    // The delay service first falls asleep until this one; what comes due sooner must wake it.
    Queue::make("far")->asyncAfter(600, [] {});
    std::this_thread::sleep_for(50ms);
    std::atomic<int> ticks{0};
    std::atomic<bool> later{false};
    q->asyncAfter(0.02, [&] { later = true; });
    auto t = Timer::repeating(q, 0.01, [&] { ++ticks; });
    EXPECT_TRUE(eventually([&] { return later && ticks >= 3; }));
    t->cancel();
    double before = Dispatch::now();
    EXPECT_TRUE(eventually([&] { return Dispatch::now() > before; }));
    EXPECT_NEAR(Dispatch::wallNow(), double(std::time(nullptr)), 2.0);
}

TEST(Dispatch, ARepeatingTimerKeepsItsPeriodWhenItsWakeUpsAreLate) {
    // Ticks come on the period's grid: the timer's own wake-up lateness may not add up from
    // tick to tick, and ticks missed in a stall are not made up in a burst.
    auto runner = std::make_shared<LateRunner>();
    auto q = Queue::make("late.timer", Priority::normal, runner);
    int ticks = 0;
    auto t = Timer::repeating(q, 0.02, [&] { ++ticks; });
    for (int i = 1; i <= 50; ++i) {
        double due = runner->fireLate(0.015);
        ASSERT_NEAR(due, 0.02 * i, 1e-9) << "tick " << i;
    }
    EXPECT_EQ(ticks, 50);

    // A stall of five periods: one tick at once, then the period again from there.
    double stalled = runner->fireLate(0.1);
    EXPECT_EQ(ticks, 51);
    double next = runner->fireLate(0);
    EXPECT_DOUBLE_EQ(next, stalled + 0.1);
    EXPECT_EQ(ticks, 52);
    EXPECT_DOUBLE_EQ(runner->fireLate(0), next + 0.02);
    EXPECT_EQ(ticks, 53);
}

TEST(Queue, SerialQueuesRunTasksInOrderOneAtATime) {
    auto q = Queue::make("serial", Priority::userInteractive);
    EXPECT_EQ(q->label(), "serial");
    std::vector<int> order;
    std::atomic<int> inside{0}, overlap{0};
    for (int i = 0; i < 500; ++i)
        q->async([&, i] {
            if (++inside > 1) ++overlap;
            order.push_back(i);
            --inside;
        });
    q->sync([] {});
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(overlap, 0);
}

TEST(Queue, SyncWaitsForTheTaskAndRefusesItsOwnQueue) {
    auto q = Queue::make("sync");
    EXPECT_EQ(Queue::current(), nullptr);
    Queue* inside = nullptr;
    int value = 0;
    q->sync([&] {
        inside = Queue::current();
        value = 42;
    });
    EXPECT_EQ(inside, q.get());
    EXPECT_EQ(value, 42);

    std::promise<std::string> thrown;
    q->async([&] {
        try {
            q->sync([] {});
            thrown.set_value("no exception");
        } catch (const std::logic_error& e) {
            thrown.set_value(e.what());
        }
    });
    auto f = thrown.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f.get().find("sync"), std::string::npos);
}

// An idle serial queue lends itself to the caller: the work runs on the caller's thread as
// the queue's own, and what is posted meanwhile waits for it. A busy queue (or a concurrent
// one) refuses, running nothing, so the caller posts instead.
TEST(Queue, AnIdleQueueRunsWorkOnTheCallerAndHoldsWhatIsPostedMeanwhile) {
    auto q = Queue::make("lend");
    std::thread::id ranOn;
    Queue* inside = nullptr;
    EXPECT_TRUE(q->runHereIfIdle([&] {
        ranOn = std::this_thread::get_id();
        inside = Queue::current();
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(inside, q.get());
    EXPECT_EQ(Queue::current(), nullptr);

    std::mutex mu;
    std::vector<int> order;
    auto note = [&](int i) {
        std::lock_guard lk(mu);
        order.push_back(i);
    };
    EXPECT_TRUE(q->runHereIfIdle([&] {
        q->async([&] { note(2); });
        EXPECT_FALSE(q->runHereIfIdle([&] { note(-1); }));  // lent already
        std::this_thread::sleep_for(50ms);  // room for the worker to run it too early
        note(1);
    }));
    q->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    std::promise<void> release;
    std::atomic<bool> started{false};
    q->async([&, gate = release.get_future().share()] {
        started = true;
        gate.wait();
    });
    q->async([&] { note(3); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(q->runHereIfIdle([&] { note(-2); }));
    release.set_value();
    q->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(Queue::global(Priority::utility)->runHereIfIdle([] {}));
}

TEST(Queue, GlobalQueuesRunTasksConcurrently) {
    auto g = Queue::global(Priority::utility);
    EXPECT_EQ(g, Queue::global(Priority::utility));
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::atomic<int> left{0};
    for (int i = 0; i < 3; ++i)
        g->async([&] {
            ++arrived;
            // Each waits for the others: only concurrent workers get past this.
            if (eventually([&] { return arrived >= 3; }, 5)) ++met;
            ++left;
        });
    // Every worker must be out of the task before the counters on this stack go away.
    EXPECT_TRUE(eventually([&] { return left.load() == 3; }, 10));
    EXPECT_EQ(met.load(), 3);
}

TEST(Queue, AQueueReleasedByItsOwnLastTaskDoesNotDeadlock) {
    std::weak_ptr<Queue> weak;
    std::atomic<bool> ran{false};
    std::promise<void> released;
    {
        auto q = Queue::make("self-release");
        weak = q;
        q->async([q, &ran, outside = released.get_future().share()]() mutable {
            outside.wait();
            q.reset();  // the posted task's own reference keeps it alive a little longer
            ran = true;
        });
    }
    released.set_value();
    EXPECT_TRUE(eventually([&] { return ran && weak.expired(); }));

    // A delayed task is the only owner: released on the timer thread or the queue's own thread.
    {
        VirtualClock vc;
        std::atomic<bool> late{false};
        {
            auto q = Queue::make("delayed-owner");
            weak = q;
            q->asyncAfter(5, [&] { late = true; });
        }
        EXPECT_FALSE(weak.expired());
        vc.advance(6);
        EXPECT_TRUE(late);
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    }
}

TEST(MainQueue, RunMainRunsPostedTasksUntilQuit) {
    auto worker = Queue::make("poster");
    std::vector<int> order;
    std::thread::id mainThread;
    worker->async([&] {
        for (int i = 0; i < 3; ++i) Queue::main()->async([&, i] { order.push_back(i); });
        Queue::main()->async([&] {
            mainThread = std::this_thread::get_id();
            EXPECT_TRUE(Queue::main()->isCurrent());
            Dispatch::quitMain(7);
        });
    });
    EXPECT_EQ(Dispatch::runMain(), 7);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(mainThread, std::this_thread::get_id());

    // A quit asked for from a delayed task, in virtual time.
    VirtualClock vc;
    Queue::main()->asyncAfter(30, [] { Dispatch::quitMain(0); });
    std::thread advancer([&] { vc.advance(31); });
    EXPECT_EQ(Dispatch::runMain(), 0);
    advancer.join();
}

TEST(MainQueue, AHostDriverRunsTheMainQueueOnItsOwnThread) {
    std::mutex mu;
    std::vector<Task> posted;
    Dispatch::setMainDriver([&](Task t) {
        std::lock_guard lk(mu);
        posted.push_back(std::move(t));
    });
    int ran = 0;
    Queue::main()->async([&] { ++ran; });
    Queue::main()->async([&] { ++ran; });
    std::vector<Task> drain;
    {
        std::lock_guard lk(mu);
        drain.swap(posted);
    }
    EXPECT_FALSE(drain.empty());
    EXPECT_EQ(ran, 0);  // nothing runs until the host runs what it was handed
    for (auto& t : drain) t();
    EXPECT_EQ(ran, 2);
    Dispatch::setMainDriver(nullptr);
}

TEST(FakeRunner, RunsQueuedWorkAndTimersOnTheTestThreadInVirtualTime) {
    auto runner = test::FakeRunner::make(100.0);
    auto a = runner->makeQueue("a");
    auto b = runner->makeQueue("b");
    std::vector<std::string> log;
    auto note = [&](std::string what) {
        log.push_back(what + "@" + std::to_string(int(runner->now() * 1000)));
    };
    a->asyncAfter(0.5, [&] { note("late"); });
    auto timer = Timer::repeating(b, 0.2, [&] {
        EXPECT_TRUE(b->isCurrent());
        note("tick");
    });
    a->async([&] {
        EXPECT_TRUE(a->isCurrent());
        note("first");
        b->async([&] { note("posted"); });
    });
    EXPECT_TRUE(log.empty()) << "nothing runs before the test runs it";
    EXPECT_EQ(runner->runReady(), 2u);
    runner->advance(0.65);
    timer->cancel();
    runner->advance(1.0);
    EXPECT_EQ(log, (std::vector<std::string>{"first@100000", "posted@100000", "tick@100200", "tick@100400",
                                             "late@100500", "tick@100600"}));
    EXPECT_DOUBLE_EQ(a->now(), 101.65);
    EXPECT_EQ(runner->scheduled(), 0u);
}

TEST(FakeRunner, WorkFromAnotherThreadWaitsForTheRunner) {
    auto runner = test::FakeRunner::make();
    auto q = runner->makeQueue("q");
    std::thread::id ranOn;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        q->async([&] { ranOn = std::this_thread::get_id(); });
        posted = true;
    });
    poster.join();
    EXPECT_EQ(ranOn, std::thread::id());
    EXPECT_TRUE(runner->runUntil([&] { return ranOn != std::thread::id(); }, 5));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(runner->runUntil([] { return false; }, 0.05));
}

TEST(FakeRunner, WorkLeftWhenTheRunnerGoesIsDroppedAndReleased) {
    auto runner = test::FakeRunner::make();
    auto q = runner->makeQueue("q");
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> weak = held;
    q->asyncAfter(10, [held] {});
    q->async([held] {});
    held.reset();
    runner.reset();
    EXPECT_TRUE(weak.expired());
    bool ran = false;
    q->async([&] { ran = true; });  // nobody runs it, and nothing breaks
    EXPECT_FALSE(ran);
}

// Shutting down is for good, so each case runs in a process of its own.
class DispatchShutdown : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DispatchShutdown, JoinsEveryQueueThreadRunsWhatWasPostedAndNoDelayedWork) {
    auto body = [] {
        std::atomic<int> ran{0}, late{0};
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto serial = Queue::make("serial");
        // Posted work runs before the workers go, even when the worker is busy at shutdown.
        serial->async([started] { started.wait(); });
        for (int i = 0; i < 3; ++i) serial->async([&] { ++ran; });
        Queue::global(Priority::utility)->async([&] { ++ran; });
        // Delayed work and timers not yet due never run.
        serial->asyncAfter(0.3, [&] { ++late; });
        auto timer = Timer::repeating(serial, 0.3, [&] { ++late; });
        Queue::main()->async([&] { ++late; });
        // A queue released by its own last task, whose thread cannot join itself.
        {
            auto self = Queue::make("self-release");
            self->async([self]() mutable { self.reset(); });
        }
        go.set_value();
        auto asked = std::chrono::steady_clock::now();
        bool joined = Dispatch::shutdown(10);
        double took = realSeconds(asked);
        size_t threads = test::threadCount();
        // Past the delays' due time: nothing runs late.
        test::waitUntil([] { return false; }, 0.5);
        int failures = 0;
        auto check = [&](bool ok, const char* what) {
            if (!ok) std::fprintf(stderr, "failed: %s\n", what), ++failures;
        };
        check(joined, "shutdown joined");
        check(took < 5, "shutdown ended promptly");
        check(threads == 1, "only the main thread is left");
        check(ran == 4, "posted work ran");
        check(late == 0, "no delayed or main-queue work ran");
        serial->async([&] { ++late; });
        bool inline_ = false;
        serial->sync([&] { inline_ = serial->isCurrent(); });
        check(inline_, "sync after shutdown runs on the caller");
        check(test::threadCount() == 1 && late == 0, "work posted later is dropped");
        std::_Exit(failures);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(DispatchShutdown, GivesUpOnABusyThreadAtItsDeadline) {
    auto body = [] {
        std::promise<void> never;
        std::atomic<bool> inside{false};
        Queue::global(Priority::background)->async([&, f = never.get_future().share()] {
            inside = true;
            f.wait();
        });
        test::waitUntil([&] { return inside.load(); }, 10);
        auto asked = std::chrono::steady_clock::now();
        bool joined = Dispatch::shutdown(0.2);
        double took = realSeconds(asked);
        std::_Exit(!joined && took < 5 ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}
