// The main of every test program: as in the program itself, a write to a closed pipe, socket
// or X connection fails with EPIPE where it happens instead of killing the whole run. A test
// that leaves the environment changed (a PATH or locale of its own) fails the run: the tests
// after it in the same process would see it.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

#include "Platform/Runtime/Signals.h"

extern char** environ;

namespace {

std::map<std::string, std::string> environmentNow() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    // The widget tests' platform is chosen once for the whole process.
    vars.erase("QT_QPA_PLATFORM");
    return vars;
}

class EnvironmentLeaks : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { before_ = environmentNow(); }
    void OnTestEnd(const testing::TestInfo& test) override {
        const auto after = environmentNow();
        std::string changed;
        for (const auto& [name, value] : before_)
            if (auto it = after.find(name); it == after.end() || it->second != value) changed += " " + name;
        for (const auto& [name, value] : after)
            if (!before_.count(name)) changed += " " + name;
        if (changed.empty()) return;
        std::cerr << test.test_suite_name() << "." << test.name() << " left the environment changed:" << changed
                  << "\n";
        leaked = true;
    }
    bool leaked = false;

private:
    std::map<std::string, std::string> before_;
};

}  // namespace

int main(int argc, char** argv) {
    mira::Signals::ignoreBrokenPipes();
    testing::InitGoogleTest(&argc, argv);
    auto* leaks = new EnvironmentLeaks;  // owned by the listener list
    testing::UnitTest::GetInstance()->listeners().Append(leaks);
    const int status = RUN_ALL_TESTS();
    return status != 0 ? status : leaks->leaked ? 1 : 0;
}
