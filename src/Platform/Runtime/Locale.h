#pragma once
// The user's languages, from the POSIX locale environment: the ordered list of preferred
// languages (LANGUAGE, then the messages locale) and the current locale's language code.
#include <optional>
#include <string>
#include <vector>

namespace mira::Locale {

// Locale identifiers in order of preference ("de_DE", "en"), without duplicates; the messages
// locale comes last. "C" and "POSIX" name no language and are left out.
std::vector<std::string> preferredLanguages();
// The language code of the messages locale ("de" for "de_DE.UTF-8@euro"); absent for "C",
// "POSIX" or when nothing is set.
std::optional<std::string> currentLanguageCode();
// The language part of one identifier, lower-cased; absent when there is none.
std::optional<std::string> languageCode(const std::string& identifier);

}  // namespace mira::Locale
