/*
 * Keeps small dictionaries of integers in the settings store. Nothing is cached: each lookup
 * parses the stored object again, and each change loads all entries, edits the copy and writes it
 * back whole. The mirroring heights are one such dictionary, narrowed to int on the way out.
 */
#include "Support/TVMirrorMemory.h"

#include <limits>

#include "Platform/Runtime/Defaults.h"

namespace mira {

std::map<std::string, int64_t> TVIntegerMemory::all() const {
    std::map<std::string, int64_t> entries;
    auto stored = Defaults::standard().object(key_);
    if (!stored) return entries;
    for (const auto& [tv, v] : stored->items()) {
        // One bad value discards all entries, not just its own. The unsigned test catches numbers
        // above INT64_MAX, which would turn negative in the conversion below.
        if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) return {};
        entries[tv] = v.get<int64_t>();
    }
    return entries;
}

std::optional<int64_t> TVIntegerMemory::value(const std::string& tvKey) const {
    auto entries = all();
    auto it = entries.find(tvKey);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

void TVIntegerMemory::write(const std::map<std::string, int64_t>& entries) const {
    nlohmann::json dict = nlohmann::json::object();
    for (const auto& [tv, v] : entries) dict[tv] = v;
    Defaults::standard().set(key_, dict);
}

void TVIntegerMemory::set(const std::string& tvKey, int64_t value) const {
    // If the stored value is malformed, all() is empty here, and the write replaces it with this
    // single entry.
    auto entries = all();
    entries[tvKey] = value;
    write(entries);
}

void TVIntegerMemory::remove(const std::string& tvKey) const {
    auto entries = all();
    entries.erase(tvKey);
    write(entries);
}

namespace {
const TVIntegerMemory& heights() {
    static const TVIntegerMemory memory("tvMirrorMaxHeight");
    return memory;
}
}  // namespace

std::optional<int> TVMirrorMemory::limit(const std::string& tvKey) {
    auto v = heights().value(tvKey);
    // Checked before narrowing: a stored 4294968376 would otherwise come out as 1080.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return int(*v);
}

void TVMirrorMemory::remember(int height, const std::string& tvKey) { heights().set(tvKey, height); }

void TVMirrorMemory::forget(const std::string& tvKey) { heights().remove(tvKey); }

}  // namespace mira
