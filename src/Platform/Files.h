#pragma once
// File-system helpers that keep the user's files whole and the program's scratch folders private.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace mira::Files {

// Writes `data` to a new file beside `path`, flushes it to disk and renames it over `path`,
// so a reader or a crash sees either the old file or the whole new one. The folder must exist.
bool writeAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path configurationHome();

// The system's temporary directory ($TMPDIR when it is an absolute path, else /tmp).
std::filesystem::path temporaryDirectory();

// Creates `folder` (its parents as needed) with mode 0700; fails when it already exists, so
// nobody else can have prepared it for us.
bool makePrivateFolder(const std::filesystem::path& folder);

}  // namespace mira::Files
