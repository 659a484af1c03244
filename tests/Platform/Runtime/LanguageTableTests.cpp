// Language names and codes read from ISO 639 tables.
#include <gtest/gtest.h>

#include <fstream>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/LanguageTable.h"

using namespace mira;

TEST(LanguageTable, ReadsBothListsAndEveryCodeForm) {
    test::TempDir dir("mira-iso-");
    // The raw strings need the json delimiter because a name such as "Kalanga (Zimbabwe)" contains
    // the )" that would end a plain one.
    std::ofstream(dir.path() / "iso_639-3.json") << R"json({"639-3": [
        {"alpha_2": "de", "alpha_3": "deu", "bibliographic": "ger", "name": "German"},
        {"alpha_2": "bn", "alpha_3": "ben", "common_name": "Bangla", "name": "Bengali"},
        {"alpha_2": "ms", "alpha_3": "msa", "bibliographic": "may", "name": "Malay (macrolanguage)"},
        {"alpha_3": "kck", "name": "Kalanga (Zimbabwe)"},
        {"alpha_3": "zzy"},
        "not an entry",
        {"alpha_3": "haw", "name": "Hawaiian"}]})json";
    // German is in both lists under different names, and the 639-3 name must win. The code afa is
    // only in this list, so finding it proves that the second file is read.
    std::ofstream(dir.path() / "iso_639-2.json") << R"json({"639-2": [
        {"alpha_2": "de", "alpha_3": "deu", "bibliographic": "ger", "name": "German; old style"},
        {"alpha_3": "afa", "name": "Afro-Asiatic languages"}]})json";
    LanguageTable table(dir.path());

    struct Case {
        const char* code;
        std::optional<std::string> name, alpha2, alpha3, alpha3B;
    };
    const std::nullopt_t none = std::nullopt;
    // Case is ignored and anything after a hyphen or underscore is dropped, so "de-AT" is looked
    // up as "de" while "-de" leaves nothing to look up. A common name beats the plain one, as with
    // Bangla. "(macrolanguage)" is cut from a name but "(Zimbabwe)" stays. An entry without a
    // name, zzy, is unknown in every form.
    const Case cases[] = {
        {"de", "German", "de", "deu", "ger"},    {"deu", "German", "de", "deu", "ger"},
        {"GER", "German", "de", "deu", "ger"},   {"de-AT", "German", "de", "deu", "ger"},
        {"de_CH", "German", "de", "deu", "ger"}, {"ben", "Bangla", "bn", "ben", none},
        {"may", "Malay", "ms", "msa", "may"},    {"kck", "Kalanga (Zimbabwe)", none, "kck", none},
        {"haw", "Hawaiian", none, "haw", none},  {"afa", "Afro-Asiatic languages", none, "afa", none},
        {"zzy", none, none, none, none},         {"", none, none, none, none},
        {"-de", none, none, none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.name(c.code), c.name) << c.code;
        EXPECT_EQ(table.alpha2(c.code), c.alpha2) << c.code;
        EXPECT_EQ(table.alpha3(c.code), c.alpha3) << c.code;
        EXPECT_EQ(table.alpha3B(c.code), c.alpha3B) << c.code;
    }
}

// The first file breaks off inside a string, and the second is valid JSON with an object where the
// list belongs. Neither may throw or yield an entry, and the same goes for a folder that does not
// exist.
TEST(LanguageTable, MissingOrBrokenTablesKnowNothing) {
    test::TempDir dir("mira-iso-");
    std::ofstream(dir.path() / "iso_639-3.json") << R"json({"639-3": [{"alpha_3": "eng", "name": "Eng)json";
    std::ofstream(dir.path() / "iso_639-2.json") << R"json({"639-2": {"alpha_3": "eng", "name": "English"}})json";
    for (const auto& folder : {dir.path(), dir.path() / "missing"}) {
        LanguageTable table(folder);
        EXPECT_FALSE(table.name("eng")) << folder;
        EXPECT_FALSE(table.alpha2("en")) << folder;
    }
}

// Reads the machine's own tables, so it fails where they are not installed.
TEST(LanguageTable, TheInstalledTables) {
    const auto& table = LanguageTable::system();
    // "chi" and "dut" are bibliographic codes, so these lookups show that the real tables are
    // indexed by that form too.
    EXPECT_EQ(table.name("chi"), "Chinese");
    EXPECT_EQ(table.alpha2("dut"), "nl");
    EXPECT_EQ(table.alpha3("fr"), "fra");
    EXPECT_EQ(table.alpha3B("fr"), "fre");
    EXPECT_EQ(table.alpha3B("cs"), "cze");
    EXPECT_FALSE(table.alpha3B("en"));  // one code for both
}
