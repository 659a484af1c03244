#pragma once
// Names the calling thread, as tools such as top and gdb show it (at most 15 characters).
namespace mira {
void nameThisThread(const char* name);
}  // namespace mira
