/*
 * Linux refuses names over 15 bytes, leaving the old one.
 */
#include "Platform/Runtime/ThreadName.h"

#include <pthread.h>

namespace mira {
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace mira
