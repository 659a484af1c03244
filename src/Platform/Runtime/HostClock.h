#pragma once
#include "Platform/Runtime/Dispatch.h"

namespace mira::HostClock {
// Monotonic host time in seconds: the clock of capture and encoder time stamps.
inline double now() { return Dispatch::now(); }
// Wall-clock seconds since 1970.
inline double wallNow() { return Dispatch::wallNow(); }
}  // namespace mira::HostClock
