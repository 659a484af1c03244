#include <cstdio>

#include "Support/Util.h"

// Program entry; the casting modes are added as they are built.
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("Miravellon %s: no casting mode is built into this version yet.\n", MIRA_VERSION);
    return 0;
}
