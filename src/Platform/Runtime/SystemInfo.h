#pragma once
// What the machine, the operating system and this process call themselves (for statistics,
// problem reports and telling our own windows, sinks and streams from others').
#include <filesystem>
#include <string>

namespace mira::SystemInfo {

// The machine's model name (DMI product name, else the device-tree model, else the CPU
// architecture). Read once.
const std::string& modelName();
// The operating system's pretty name with its version, e.g. "Debian GNU/Linux 12 (bookworm)". Read once.
const std::string& osVersion();

// The same, read below another root folder (tests).
std::string modelNameAt(const std::filesystem::path& root);
std::string osVersionAt(const std::filesystem::path& root);

// This process's id, and the id of the user it runs as.
int processId();
unsigned userId();
// Whether the process `pid` still exists (it may belong to another user).
bool processExists(int pid);
// The machine's host name; empty when the system gives none.
std::string hostName();
// $HOME when it is an absolute path, else the user database's home folder; empty when neither says.
std::string homeFolder();

}  // namespace mira::SystemInfo
