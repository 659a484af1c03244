#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "Kit/Wait.h"
#include "Platform/Runtime/Signals.h"

// The test programs run like the program: a write to a closed pipe on any thread fails with
// EPIPE where it happens, and the process lives on (a display or peer that goes away ends only
// the work that used it).
TEST(Signals, AWriteToAClosedPipeFailsOnAnyThreadAndTheProcessLives) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    int result = 0, error = 0;
    std::thread([&] {
        result = int(::write(p[1], "x", 1));
        error = errno;
    }).join();
    ::close(p[1]);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EPIPE);
}

// A watcher hands each signal to its handler on its own thread; when it goes, its thread is
// joined and the signals act as before it came.
TEST(Signals, AWatcherCallsItsHandlerAndGivesTheFormerActionsBack) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
    std::mutex mu;
    std::vector<int> seen;
    std::thread::id handledOn;
    {
        mira::Signals::Watcher watcher({SIGUSR1, SIGUSR2}, [&](int sig) {
            std::lock_guard lk(mu);
            seen.push_back(sig);
            handledOn = std::this_thread::get_id();
        });
        ASSERT_TRUE(watcher.watching());
        ::raise(SIGUSR1);
        ASSERT_TRUE(mira::test::waitUntil([&] { std::lock_guard lk(mu); return seen.size() == 1; }, 10));
        ::raise(SIGUSR2);
        ASSERT_TRUE(mira::test::waitUntil([&] { std::lock_guard lk(mu); return seen.size() == 2; }, 10));
    }
    EXPECT_EQ(seen, (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_NE(handledOn, std::this_thread::get_id());
    struct sigaction after {};
    ::sigaction(SIGUSR2, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(SIGUSR1, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    ::sigaction(SIGUSR2, &before, nullptr);
}
