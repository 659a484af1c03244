/*
 * Turns locale identifiers from the environment into language codes and an ordered preference
 * list. Both preferredLanguages and currentLanguageCode start from messagesLocale, and
 * languageCode decides whether an identifier names a language. The environment is read again on
 * each call.
 */
#include "Platform/Runtime/Locale.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace mira::Locale {

namespace {

// The locale that messages are shown in: the first of these that is set and not empty.
std::string messagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

}  // namespace

std::optional<std::string> languageCode(const std::string& identifier) {
    std::string code = identifier.substr(0, identifier.find_first_of("_-.@"));
    if (code.empty() || code == "C" || code == "POSIX") return std::nullopt;
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isalpha(c); })) return std::nullopt;
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return code;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> out;
    // Duplicates are compared as whole identifiers, so "de_DE" and "de" can both stay in the list.
    auto add = [&](const std::string& id) {
        if (languageCode(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    std::string current = messagesLocale();
    // glibc reads LANGUAGE only when a real locale is set.
    if (const char* list = std::getenv("LANGUAGE"); list && languageCode(current)) {
        std::string all = list;
        // For "de:en", size 5, the passes start at 0 and 3, then 6 ends the loop. An empty piece,
        // as between two colons, is dropped by add.
        for (size_t start = 0; start <= all.size();) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            add(all.substr(start, end - start));
            start = end + 1;
        }
    }
    add(current);
    return out;
}

std::optional<std::string> currentLanguageCode() { return languageCode(messagesLocale()); }

}  // namespace mira::Locale
