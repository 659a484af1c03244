#pragma once
// An error raised while building a component: the component's name as its domain, a small
// numeric code and a message the user can read. Thrown by constructors, passed to completions.
#include <stdexcept>
#include <string>

namespace mira {

struct Error : std::runtime_error {
    Error(std::string domain, int code, const std::string& message)
        : std::runtime_error(message), domain(std::move(domain)), code(code) {}

    std::string domain;
    int code = 0;

    // The text shown to the user.
    std::string localizedDescription() const { return what(); }
};

}  // namespace mira
