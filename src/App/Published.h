#pragma once
// One value an object publishes to its views: it holds the value, announces a change through
// one of the owner's signals, and, when it is a saved value, reads itself from the settings
// store at creation and writes itself back when written.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Runtime/Defaults.h"

namespace mira {

// How a saved value of type T is kept in the settings store: `load` gives the stored value, or
// none when the key is missing or holds another shape; `save` writes it (or removes the key).
template <class T>
struct SettingCodec;

// A value of one JSON shape, read with the store's typed read of that shape.
template <class T, std::optional<T> (Defaults::*read)(const std::string&) const>
struct TypedCodec {
    static std::optional<T> load(const Defaults& d, const char* key) { return (d.*read)(key); }
    static void save(Defaults& d, const char* key, T v) { d.set(key, v); }
};

template <>
struct SettingCodec<bool> : TypedCodec<bool, &Defaults::boolean> {};
template <>
struct SettingCodec<int64_t> : TypedCodec<int64_t, &Defaults::integer> {};
template <>
struct SettingCodec<double> : TypedCodec<double, &Defaults::number> {};

// An integer outside the 32-bit range is no identifier: none.
template <>
struct SettingCodec<uint32_t> {
    static std::optional<uint32_t> load(const Defaults& d, const char* key) {
        auto v = d.integer(key);
        if (!v || *v < 0 || *v > int64_t(UINT32_MAX)) return std::nullopt;
        return uint32_t(*v);
    }
    static void save(Defaults& d, const char* key, uint32_t v) { d.set(key, v); }
};

// Text that may be absent: absence removes the key.
template <>
struct SettingCodec<std::optional<std::string>> {
    static std::optional<std::optional<std::string>> load(const Defaults& d, const char* key) {
        if (auto v = d.string(key)) return std::optional<std::string>(std::move(*v));
        return std::nullopt;
    }
    static void save(Defaults& d, const char* key, const std::optional<std::string>& v) {
        if (v)
            d.set(key, *v);
        else
            d.remove(key);
    }
};

// An enumeration kept as its stored text (rawValue); unknown text reads as none.
template <class T, std::optional<T> (*fromRaw)(const std::string&)>
struct RawValueCodec {
    static std::optional<T> load(const Defaults& d, const char* key) {
        auto text = d.string(key);
        return text ? fromRaw(*text) : std::nullopt;
    }
    static void save(Defaults& d, const char* key, T v) { d.set(key, rawValue(v)); }
};

// When a saved value is written to the store: on every write (so a stored value the owner could
// not read is replaced by the one it uses), or only when the value changed.
enum class SaveOn { everyWrite, change };

// Lives inside its owner and calls back into it, so it is neither copied nor moved.
template <class Owner, class T>
class Published {
public:
    using Signal = void (Owner::*)();
    // Runs after every write, told whether the value changed.
    using Written = void (Owner::*)(bool changed);

    Published(Owner* owner, Signal changed, T initial, Written written = nullptr)
        : owner_(owner), changed_(changed), written_(written), value_(std::move(initial)) {}

    // A saved value: the stored one, else `fallback`.
    Published(Owner* owner, Signal changed, Defaults& store, const char* key, T fallback,
              SaveOn saveOn = SaveOn::everyWrite, Written written = nullptr)
        : owner_(owner), changed_(changed), written_(written), store_(&store), key_(key), saveOn_(saveOn),
          save_([](Defaults& d, const char* k, const T& v) { SettingCodec<T>::save(d, k, v); }),
          value_(SettingCodec<T>::load(store, key).value_or(std::move(fallback))) {}

    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }

    // Takes the value and announces it when it differs (a type without == is announced on every
    // write); then saves it and runs the handler. Returns whether the value changed.
    bool set(T value) {
        bool changed = true;
        if constexpr (std::equality_comparable<T>) changed = !(value_ == value);
        if (changed) {
            value_ = std::move(value);
            (owner_->*changed_)();
        }
        if (store_ && (changed || saveOn_ == SaveOn::everyWrite)) save_(*store_, key_, value_);
        if (written_) (owner_->*written_)(changed);
        return changed;
    }

private:
    Owner* owner_;
    Signal changed_;
    Written written_ = nullptr;
    Defaults* store_ = nullptr;
    const char* key_ = nullptr;
    SaveOn saveOn_ = SaveOn::everyWrite;
    void (*save_)(Defaults&, const char*, const T&) = nullptr;
    T value_;
};

}  // namespace mira
