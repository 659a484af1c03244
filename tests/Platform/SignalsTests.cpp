#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
