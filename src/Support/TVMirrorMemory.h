#pragma once
// Per-TV memories kept in the user-defaults store: one dictionary from TV key (the Cast id, else
// the device id) to an integer, read and written back whole on every change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace mira {

// One such dictionary under one settings key. A stored value of another shape (not a
// dictionary, or any value in it that is not an integer) reads as empty.
class TVIntegerMemory {
   public:
    explicit TVIntegerMemory(std::string defaultsKey) : key_(std::move(defaultsKey)) {}
    std::map<std::string, int64_t> all() const;
    std::optional<int64_t> value(const std::string& tvKey) const;
    void set(const std::string& tvKey, int64_t value) const;
    void remove(const std::string& tvKey) const;

   private:
    void write(const std::map<std::string, int64_t>& entries) const;
    std::string key_;
};

// The highest mirroring height that worked per TV ("tvMirrorMaxHeight").
namespace TVMirrorMemory {
std::optional<int> limit(const std::string& tvKey);
void remember(int height, const std::string& tvKey);
void forget(const std::string& tvKey);
}  // namespace TVMirrorMemory

}  // namespace mira
