#pragma once
// The desktop's programs for addresses and files: web and mail addresses open in the user's
// default program (xdg-open), a file is shown in the file manager, and the two system-settings
// addresses the views use open the desktop's own display or privacy settings where we know its
// settings program. Every call returns at once.
#include <filesystem>
#include <string>
#include <string_view>

namespace mira::Workspace {

inline constexpr std::string_view privacySettingsAddress =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::string_view displaySettingsAddress =
    "x-apple.systempreferences:com.apple.Displays-Settings.extension";

// False when no program could be started for it (logged).
bool open(const std::string& address);
// Whether open() has a program for `address` on this desktop, so that a control leading
// nowhere can be left out.
bool canOpen(const std::string& address);

// Shows `file` selected in the file manager (its ShowItems service), else opens its folder.
void reveal(const std::filesystem::path& file);

// "file://" and the absolute path with every byte outside the unreserved set and "/" escaped.
std::string fileAddress(const std::filesystem::path& absolutePath);

}  // namespace mira::Workspace
