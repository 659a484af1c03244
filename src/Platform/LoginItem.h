#pragma once
// Starting the program at login: the desktop's autostart entry
// $XDG_CONFIG_HOME/autostart/miravellon.desktop (XDG_CONFIG_HOME defaults to ~/.config).
#include <filesystem>
#include <string>

namespace mira::LoginItem {

// The states a login item can be in; only the first two happen with an autostart entry.
enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

std::filesystem::path entryPath();

// Writes the entry (atomically) for this program's own executable. False with `why` on failure.
bool registerApp(std::string* why = nullptr);
// Removes the entry; one that is not there is no failure.
bool unregisterApp(std::string* why = nullptr);
// Enabled when the entry exists and the desktop is not told to skip it.
Status status();

// The entry's text for `executable`, or empty when the path cannot be written in one.
std::string entryText(const std::filesystem::path& executable);

}  // namespace mira::LoginItem
