/*
 * Loads two JSON language lists into memory and answers lookups by code. The constructor fills
 * entries_ and index_ through read, and no lookup changes them. The four public lookups all go
 * through find and copy one field out of the entry it returns.
 */
#include "Platform/Runtime/LanguageTable.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace mira {

namespace {

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string textOf(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const LanguageTable& LanguageTable::system() {
    static const LanguageTable table("/usr/share/iso-codes/json");
    return table;
}

LanguageTable::LanguageTable(const std::filesystem::path& folder) {
    // The ISO 639-3 list has the usual names; 639-2 adds the collective codes ("afa", "sla").
    read(folder / "iso_639-3.json", "639-3");
    // Read second, so a three-letter code in both lists keeps its 639-3 entry.
    read(folder / "iso_639-2.json", "639-2");
}

void LanguageTable::read(const std::filesystem::path& file, const char* list) {
    std::ifstream in(file);
    if (!in) return;
    // The false turns parse exceptions off: malformed JSON gives a discarded value, which is not
    // an object and ends the read below.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains(list) || !(*doc.find(list)).is_array()) return;
    for (const auto& item : doc[list]) {
        if (!item.is_object()) continue;
        Entry e{textOf(item, "common_name"), lower(textOf(item, "alpha_2")), lower(textOf(item, "alpha_3")),
                lower(textOf(item, "bibliographic"))};
        if (e.alpha3B == e.alpha3) e.alpha3B.clear();
        if (e.name.empty()) e.name = textOf(item, "name");
        if (e.alpha3.empty() || e.name.empty() || index_.count(e.alpha3)) continue;
        // Major languages carry qualifiers a person would not say: "Malay (macrolanguage)".
        if (!e.alpha2.empty() && e.name.back() == ')') {
            // "Malay (macrolanguage)" becomes "Malay". The test for open > 0 keeps the name from
            // becoming empty.
            auto open = e.name.rfind(" (");
            if (open != std::string::npos && open > 0) e.name.erase(open);
        }
        size_t at = entries_.size();
        // emplace leaves an existing key alone, so a later entry cannot take over a code that
        // already has an owner.
        for (const std::string& code : {e.alpha3, e.alpha2, e.alpha3B})
            if (!code.empty()) index_.emplace(code, at);
        entries_.push_back(std::move(e));
    }
}

const LanguageTable::Entry* LanguageTable::find(std::string_view code) const {
    // "pt_BR" is looked up as "pt"; without a separator the whole code is kept. An empty code
    // finds nothing, since read never indexes one.
    code = code.substr(0, code.find_first_of("-_"));
    auto it = index_.find(lower(code));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::string> LanguageTable::name(std::string_view code) const {
    auto e = find(code);
    return e ? std::optional(e->name) : std::nullopt;
}

std::optional<std::string> LanguageTable::alpha2(std::string_view code) const {
    auto e = find(code);
    return e && !e->alpha2.empty() ? std::optional(e->alpha2) : std::nullopt;
}

std::optional<std::string> LanguageTable::alpha3(std::string_view code) const {
    auto e = find(code);
    return e ? std::optional(e->alpha3) : std::nullopt;
}

std::optional<std::string> LanguageTable::alpha3B(std::string_view code) const {
    auto e = find(code);
    return e && !e->alpha3B.empty() ? std::optional(e->alpha3B) : std::nullopt;
}

}  // namespace mira
