// The main of every test program: as in the program itself, a write to a closed pipe, socket
// or X connection fails with EPIPE where it happens instead of killing the whole run.
#include <gtest/gtest.h>

#include "Platform/Signals.h"

int main(int argc, char** argv) {
    mira::Signals::ignoreBrokenPipes();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
