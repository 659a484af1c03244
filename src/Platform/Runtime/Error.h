#pragma once
// Every failure in the program: the component's name as its domain, a small numeric code and a
// message the user can read. Functions return it inside a Result; only constructors, which have
// no other way out, throw it.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace mira {

struct Error : std::runtime_error {
    Error(std::string domain, int code, const std::string& message)
        : std::runtime_error(message), domain(std::move(domain)), code(code) {}

    std::string domain;
    int code = 0;

    std::string message() const { return what(); }
    // The text shown to the user.
    std::string localizedDescription() const { return what(); }
};

// A value or the Error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // A Result holding a smart pointer reaches through it, as the pointer itself would.
    auto operator->() {
        if constexpr (requires(T& t) { t.operator->(); }) return value().operator->();
        else return &value();
    }
    auto operator->() const {
        if constexpr (requires(const T& t) { t.operator->(); }) return value().operator->();
        else return &value();
    }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

// Success, or the Error that stopped it.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

}  // namespace mira
