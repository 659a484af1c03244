/*
 * Sets SIGPIPE to ignored, a setting that exec passes on to children.
 */
#include "Platform/Signals.h"

#include <signal.h>

namespace mira {

void Signals::ignoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace mira
