#include "Kit/Environment.h"

#include <algorithm>
#include <cstdlib>

namespace mira::test {

namespace {
void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
}  // namespace

ScopedEnvironment::ScopedEnvironment(std::initializer_list<Change> changes) {
    for (const auto& [name, value] : changes) set(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    bool known = std::any_of(saved_.begin(), saved_.end(), [&](const Change& c) { return c.first == name; });
    if (!known) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    apply(name, value);
}

}  // namespace mira::test
