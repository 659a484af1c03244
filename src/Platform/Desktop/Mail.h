#pragma once
// A new message in the user's mail program, through xdg-email.
#include <filesystem>
#include <string>
#include <vector>

namespace mira::Mail {

// True when xdg-email is on PATH.
bool available();

// Opens a new message with these recipients, subject, body and attached files; returns at once.
// False (and logged) when xdg-email is missing or cannot start, or a recipient is not an address.
bool compose(const std::vector<std::string>& recipients, const std::string& subject, const std::string& body,
             const std::vector<std::filesystem::path>& attachments);

}  // namespace mira::Mail
