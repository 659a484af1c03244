#pragma once
// Desktop helper programs (xdg-open, xdg-email, settings programs): found on PATH and started
// with an argument list, never through a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mira::Programs {

// The first executable file called `name` in the folders of $PATH, or absent.
std::optional<std::filesystem::path> find(std::string_view name);

// Starts `program` with `args` and returns at once; its watcher thread reaps it and logs a
// failure. It is left running when this program ends. False (and logged) when it could not be started.
bool launch(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace mira::Programs
