#pragma once
// Environment changes that last as long as one object: every variable it touched is put back
// as it was (set to its old value, or removed again), so no test leaks its PATH or locale into
// the tests that run after it in the same process.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mira::test {

class ScopedEnvironment {
public:
    using Change = std::pair<std::string, std::optional<std::string>>;  // none removes the variable

    ScopedEnvironment() = default;
    ScopedEnvironment(std::initializer_list<Change> changes);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value);
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    std::vector<Change> saved_;  // each name's value before its first change here
};

}  // namespace mira::test
