// Child processes: captured outputs, exit status, launch failures, termination.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Kit/Wait.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Process.h"

using namespace mira;

TEST(Process, CapturesBothOutputsAndTheExitStatus) {
    Process::Options o;
    o.out = o.err = Process::Stream::capture;
    auto p = Process::spawn("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(), 3);
    EXPECT_EQ(p->output(), "out\n");
    EXPECT_EQ(p->errorOutput(), "err\n");
    EXPECT_TRUE(p->finished());
    EXPECT_EQ(p->wait(), 3);  // asking again gives the same answer
}

TEST(Process, InputIsEmptyAndLargeOutputNeverBlocks) {
    Process::Options o;
    o.out = Process::Stream::capture;
    o.err = Process::Stream::capture;
    o.captureLimit = 1000;
    // cat sees the end of its input at once; 4 MB on standard error are read and dropped past the limit.
    auto p = Process::spawn("/bin/sh", {"-c", "cat; head -c 4000000 /dev/zero >&2; echo done"}, o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->output(), "done\n");
    EXPECT_EQ(p->errorOutput().size(), 1000u);
}

TEST(Process, LaunchFailuresSayWhy) {
    for (const char* path : {"/nonexistent/tool", "/etc/hostname", "/"}) {
        auto p = Process::spawn(path, {}, {});
        ASSERT_FALSE(p) << path;
        EXPECT_NE(p.error().message().find(path), std::string::npos) << p.error().message();
        EXPECT_FALSE(Process::run(path, {}));
    }
}

TEST(Process, RunIsTrueOnlyForExitStatusZero) {
    EXPECT_TRUE(Process::run("/bin/sh", {"-c", "exit 0"}));
    EXPECT_FALSE(Process::run("/bin/sh", {"-c", "exit 1"}));
    EXPECT_FALSE(Process::run("/bin/sh", {"-c", "kill -TERM $$"}));
}

TEST(Process, TerminateEndsARunningToolWithoutAStatus) {
    auto p = Process::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->finished());
    p->terminate();
    ASSERT_TRUE(p->waitFor(30));
    EXPECT_EQ(p->wait(), std::nullopt);
    EXPECT_TRUE(p->signalled());
    p->terminate();  // after the end: nothing happens
}

// The state letter of a process, or 0 once it has left the process table.
char stateOf(pid_t pid) {
    std::string stat;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) stat.assign(buffer, size_t(n));
        ::close(fd);
    }
    size_t close = stat.rfind(") ");
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits until the process has left the table (`reaped`), or at least has died (a zombie whose
// parent, after an orphaning, may be slow to reap it).
bool endsWithin(pid_t pid, double seconds, bool reaped) {
    return test::waitUntil(
        [&] {
            char state = stateOf(pid);
            return state == 0 || (!reaped && state == 'Z');
        },
        seconds, 0.02);
}

TEST(Process, DroppingARunningChildKillsAndReapsItWithoutWaiting) {
    pid_t pid;
    {
        auto p = Process::spawn("/bin/sleep", {"30"});
        ASSERT_TRUE(p);
        pid = p->pid();
    }
    EXPECT_TRUE(endsWithin(pid, 30, true));
}

// Whether the process with this id is still there (a zombie counts as gone).
bool alive(pid_t pid) {
    char state = stateOf(pid);
    return state != 0 && state != 'Z';
}

TEST(Process, DroppingItEndsItsThreadEvenWhenTheOutputNeverCloses) {
    ASSERT_TRUE(Process::run("/bin/true", {}));  // the process-wide spawner thread exists from here on
    const size_t threadsBefore = test::threadCount();
    Process::Options o;
    o.out = o.err = Process::Stream::capture;
    // A grandchild in a session of its own outlives the group kill and keeps both pipes open. It
    // says its pid only once it has left the group, or the kill could still reach it.
    auto spawned = Process::spawn("/bin/sh", {"-c", "setsid /bin/sh -c 'echo $$; exec sleep 300' & wait"}, o);
    ASSERT_TRUE(spawned);
    std::unique_ptr<Process> p = std::move(spawned).value();
    const pid_t child = p->pid();
    ASSERT_TRUE(test::waitUntil([&] { return p->output().find('\n') != std::string::npos; }, 30));
    const pid_t grandchild = std::stoi(p->output());

    auto t0 = std::chrono::steady_clock::now();
    p.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(endsWithin(child, 30, true));
    EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() <= threadsBefore; }, 30))
        << test::threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(alive(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST(Process, DroppingAHelperMeantToOutliveUsLeavesItRunning) {
    ASSERT_TRUE(Process::run("/bin/true", {}));
    const size_t threadsBefore = test::threadCount();
    Process::Options o;
    o.diesWithParent = false;
    auto spawned = Process::spawn("/bin/sleep", {"300"}, o);
    ASSERT_TRUE(spawned);
    std::unique_ptr<Process> p = std::move(spawned).value();
    const pid_t pid = p->pid();
    p.reset();
    EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() <= threadsBefore; }, 30));
    EXPECT_TRUE(alive(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // nobody watches it any more: reaped here
}

TEST(Process, TheEndCallbackGetsTheStatusAndTheErrorOutput) {
    struct Case {
        const char* script;
        std::optional<int> status;
        const char* errors;
    };
    for (const Case& c : {Case{"echo bad >&2; exit 3", 3, "bad\n"}, Case{"kill -KILL $$", std::nullopt, ""}}) {
        SCOPED_TRACE(c.script);
        std::mutex mu;
        std::optional<std::optional<int>> status;
        std::string errors;
        Process::Options o;
        o.err = Process::Stream::capture;
        o.onEnd = [&](std::optional<int> s, const std::string& e) {
            std::lock_guard g(mu);
            status = s;
            errors = e;
        };
        auto p = Process::spawn("/bin/sh", {"-c", c.script}, o);
        ASSERT_TRUE(p);
        p->wait();
        ASSERT_TRUE(test::waitUntil([&] { std::lock_guard g(mu); return status.has_value(); }, 30));
        std::lock_guard g(mu);
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(Process, TheEndCallbackHasRunWhenAKilledProcessIsDropped) {
    // The shell's sleep holds standard error a moment after the shell itself is reaped.
    std::atomic<int> calls{0};
    Process::Options o;
    o.err = Process::Stream::capture;
    o.onEnd = [&](std::optional<int>, const std::string&) { ++calls; };
    auto spawned = Process::spawn("/bin/sh", {"-c", "sleep 30 & wait"}, o);
    ASSERT_TRUE(spawned);
    std::unique_ptr<Process> p = std::move(spawned).value();
    p->kill();
    p.reset();
    EXPECT_EQ(calls.load(), 1);
}

TEST(Process, ATimeLimitEndsAToolThatNeverFinishes) {
    auto p = Process::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->waitFor(0.2));
    EXPECT_FALSE(p->finished());

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Process::run("/bin/sleep", {"30"}, 0.3));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(Process::run("/bin/sh", {"-c", "exit 0"}, 30));
}

TEST(Process, StopKillsAToolThatIgnoresTheTerminationSignalAfterTheGrace) {
    VirtualClock clock;
    Process::Options o;
    o.out = Process::Stream::capture;
    // The shell and the sleep it starts both ignore the signal; the stop reaches the whole group.
    auto p = Process::spawn("/bin/sh", {"-c", "trap '' TERM; echo ready; sleep 30; echo survived"}, o);
    ASSERT_TRUE(p);
    test::waitUntil([&] { return !p->output().empty(); }, 30);
    ASSERT_EQ(p->output(), "ready\n");

    p->stop(5);
    EXPECT_FALSE(p->waitFor(0.3));  // the termination signal alone did nothing
    clock.advance(5);
    ASSERT_TRUE(p->waitFor(30));
    EXPECT_TRUE(p->signalled());
    EXPECT_EQ(p->output(), "ready\n");
}

TEST(Process, TheChildHasItsOwnGroupAndNoneOfOurDescriptors) {
    // A descriptor of ours that is not closed on exec: the child must still not have it.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    Process::Options o;
    o.out = Process::Stream::capture;
    auto p = Process::spawn("/bin/sh", {"-c", "ls /proc/$$/fd; cut -d' ' -f5 /proc/$$/stat"}, o);
    ::close(leaked);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(), 0);
    // Only the standard three, and the group is the child's own (its id is the child's).
    EXPECT_EQ(p->output(), "0\n1\n2\n" + std::to_string(p->pid()) + "\n");
}

TEST(ProcessChild, DISABLED_SpawnThenHang) {
    // Started from a thread that ends at once: the child must outlive that thread.
    std::unique_ptr<Process> p;
    std::thread([&] { p = Process::spawn("/bin/sleep", {"120"}).value(); }).join();
    ASSERT_TRUE(p);
    std::printf("child %d\n", int(p->pid()));
    std::fflush(stdout);
    test::hangUntilKilled();
}

TEST(Process, ChildrenDieWithTheProgramEvenWhenItIsKilled) {
    test::TempDir dir;
    auto out = dir.path() / "child.out";
    test::ChildProcess program(test::selfTestArgv("ProcessChild.DISABLED_SpawnThenHang"), {}, out);
    ASSERT_TRUE(test::waitForText(out, "child ", 60)) << test::readText(out);
    ASSERT_TRUE(test::waitForText(out, "\n", 60));
    std::string text = test::readText(out);
    pid_t child = std::stoi(text.substr(text.find("child ") + 6));
    EXPECT_FALSE(endsWithin(child, 0.3, false));  // alive although the thread that started it has ended
    program.signal(SIGKILL);
    EXPECT_TRUE(program.wait(30));
    EXPECT_TRUE(endsWithin(child, 30, false));
}
