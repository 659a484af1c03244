#pragma once
// Names and codes of languages, from the ISO 639 tables of Debian's iso-codes package. The names
// are English: the program has no translations yet.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mira {

class LanguageTable {
public:
    // The installed tables (/usr/share/iso-codes/json), read once on first use.
    static const LanguageTable& system();
    // Reads iso_639-3.json and iso_639-2.json from `folder`; a missing or unreadable file adds nothing.
    explicit LanguageTable(const std::filesystem::path& folder);

    // Each lookup takes a two-letter code, a three-letter code (terminology or bibliographic:
    // "deu" and "ger" alike), in any case, optionally followed by a region ("en-US", "pt_BR").
    // Absent when the table does not know the language.
    std::optional<std::string> name(std::string_view code) const;
    std::optional<std::string> alpha2(std::string_view code) const;
    std::optional<std::string> alpha3(std::string_view code) const;
    // The bibliographic three-letter code where it differs from the terminology one ("ger" for
    // German, "fre" for French): the form most Matroska files tag their tracks with.
    std::optional<std::string> alpha3B(std::string_view code) const;

private:
    struct Entry {
        std::string name, alpha2, alpha3, alpha3B;  // alpha3B: empty when the same as alpha3
    };
    void read(const std::filesystem::path& file, const char* list);
    const Entry* find(std::string_view code) const;

    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;  // every code form -> entry
};

}  // namespace mira
