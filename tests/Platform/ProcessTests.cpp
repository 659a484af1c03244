// Child processes: captured outputs, exit status, launch failures, termination.
#include <gtest/gtest.h>

#include <chrono>

#include "Platform/Process.h"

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
        std::string why;
        EXPECT_FALSE(Process::spawn(path, {}, {}, &why)) << path;
        EXPECT_NE(why.find(path), std::string::npos) << why;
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
    auto t0 = std::chrono::steady_clock::now();
    p->terminate();
    EXPECT_EQ(p->wait(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    p->terminate();  // after the end: nothing happens
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto p = Process::spawn("/bin/sleep", {"30"});
        ASSERT_TRUE(p);
        pid = p->pid();
    }
    EXPECT_NE(::kill(pid, 0), 0);  // gone, not a zombie of ours
}
