#pragma once
// What the machine and operating system call themselves (for statistics and problem reports).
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

}  // namespace mira::SystemInfo
