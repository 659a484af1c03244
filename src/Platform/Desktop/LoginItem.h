#pragma once
// Starting the program at login: the desktop's autostart entry
// $XDG_CONFIG_HOME/autostart/miravellon.desktop (XDG_CONFIG_HOME defaults to ~/.config).
#include <filesystem>
#include <string>

#include "Platform/Runtime/Error.h"

namespace mira::LoginItem {

// The states a login item can be in; only the first two happen with an autostart entry.
enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

std::filesystem::path entryPath();

// Failures are Errors of this domain with an errno value as code.
inline constexpr const char* kDomain = "LoginItem";

// Writes the entry (atomically) for this program's own executable.
Result<void> registerApp();
// Removes the entry; one that is not there is no failure.
Result<void> unregisterApp();
// Enabled when the entry exists and the desktop is not told to skip it.
Status status();

// The entry's text for `executable`, or empty when the path cannot be written in one.
std::string entryText(const std::filesystem::path& executable);

}  // namespace mira::LoginItem
