#include "Kit/CommaLocale.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <random>

#include "Kit/ChildProcess.h"

namespace mira::test {

namespace fs = std::filesystem;

namespace {

fs::path root() {
#ifdef MIRA_BINARY_DIR
    return fs::path(MIRA_BINARY_DIR) / "test-locales";
#else
    return fs::temp_directory_path() / ("miravellon-test-locales-" + std::to_string(::getuid()));
#endif
}

// Builds the locale beside its final place and moves it there whole, so that test programs
// running at the same time never see half of it.
bool build() {
    const fs::path target = root() / CommaLocale::name;
    if (fs::exists(target / "LC_NUMERIC")) return true;
    std::error_code ec;
    fs::create_directories(root(), ec);
    std::random_device rd;
    const fs::path work = root() / ("building-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(work, ec);
    // -c: a warning about characters the sources leave out still writes the locale.
    int status = runProgram({"localedef", "-c", "-i", "de_DE", "-f", "UTF-8", (work / CommaLocale::name).string()},
                            nullptr, 120);
    bool made = fs::exists(work / CommaLocale::name / "LC_NUMERIC");
    if (made) fs::rename(work / CommaLocale::name, target, ec);  // fails harmlessly when another won
    fs::remove_all(work, ec);
    if (!made) ADD_FAILURE() << "localedef could not build " << CommaLocale::name << " (status " << status
                             << "); is the package locales installed?";
    return fs::exists(target / "LC_NUMERIC");
}

}  // namespace

fs::path CommaLocale::folder() { return root(); }

CommaLocale::CommaLocale() {
    if (const char* now = std::setlocale(LC_ALL, nullptr)) previous_ = now;
    if (const char* path = std::getenv("LOCPATH")) previousPath_ = path;
    if (!build()) return;
    ::setenv("LOCPATH", root().c_str(), 1);
    if (!std::setlocale(LC_ALL, name)) {
        ADD_FAILURE() << "the C library refused the locale " << name << " in " << root();
        return;
    }
    active_ = std::localeconv()->decimal_point == std::string(",");
    if (!active_) ADD_FAILURE() << "the locale " << name << " has no decimal comma";
}

CommaLocale::~CommaLocale() {
    std::setlocale(LC_ALL, previous_.empty() ? "C" : previous_.c_str());
    if (previousPath_)
        ::setenv("LOCPATH", previousPath_->c_str(), 1);
    else
        ::unsetenv("LOCPATH");
}

}  // namespace mira::test
