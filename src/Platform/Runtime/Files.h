#pragma once
// File-system helpers that keep the user's files whole and the program's scratch folders private.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Error.h"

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

inline constexpr const char* kDomain = "Files";

// Creates `folder` with mode 0700, or accepts an existing one that is a folder of this user and
// no link (taking away any access it gives others). Its parent must exist.
Result<void> ensurePrivateFolder(const std::filesystem::path& folder);

// Whether `path` is a regular file (links followed) that this process may run.
bool isExecutableFile(const std::filesystem::path& path);
// Whether this process may read `path`; the error's code is the errno and its message the
// system's words for it.
Result<void> checkReadable(const std::filesystem::path& path);
// The whole file (links followed), or the error that stopped the reading (a folder included).
Result<std::string> readWhole(const std::filesystem::path& path);
// When the file was last modified, to the nanosecond; absent when it cannot be looked at.
struct ModifiedTime {
    int64_t seconds = 0;
    long nanoseconds = 0;
};
std::optional<ModifiedTime> modifiedTime(const std::filesystem::path& path);

}  // namespace mira::Files
