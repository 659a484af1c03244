#pragma once
// The process under a German locale, whose numbers have a decimal comma, as the application's
// toolkit leaves it after setlocale(LC_ALL, "") with LANG=de_DE.UTF-8. The locale is compiled
// once from Debian's locale sources (package locales) into a private folder of the build tree.
#include <filesystem>
#include <optional>
#include <string>

namespace mira::test {

class CommaLocale {
public:
    // Switches the process locale; a test fails when the locale cannot be built or set.
    CommaLocale();
    // Puts back the locale and LOCPATH that were there before.
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return active_; }
    // The compiled locale's folder, to hand to a child process as LOCPATH.
    static std::filesystem::path folder();
    static constexpr const char* name = "de_DE.UTF-8";

private:
    bool active_ = false;
    std::string previous_;
    std::optional<std::string> previousPath_;
};

}  // namespace mira::test
