#pragma once
// The user-defaults store: one JSON object in $XDG_CONFIG_HOME/Miravellon/defaults.json.
// Every change is written through at once (temporary file, fsync, rename), so a crash right
// after a write loses nothing. A damaged file (not JSON, too large or too deeply nested, not a
// regular file) is moved aside and the store starts empty; when it cannot be moved, the store
// is not written for the rest of the run, so the damaged file is never replaced unseen.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mira {

class Defaults {
public:
    static constexpr const char* kDomain = "Defaults";
    // The store of this user ($XDG_CONFIG_HOME or ~/.config), opened on first use.
    static Defaults& standard();
    // Tests: points the standard store at another file (reloads it).
    static void useFileForTesting(const std::filesystem::path& file);
    // Replaces the standard store with an empty one that lives only in memory: the user's file
    // is neither read nor written (the screenshot renderer's demonstration values stay its own).
    static void useMemoryOnly();

    // An empty `file` keeps the store in memory only.
    explicit Defaults(std::filesystem::path file);

    // Absent when the key is missing.
    std::optional<nlohmann::json> value(const std::string& key) const;
    bool contains(const std::string& key) const;
    // Typed reads: absent when the key is missing or holds a value of another shape.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<nlohmann::json> object(const std::string& key) const;

    // The largest settings file read or written; a file beyond it counts as damaged.
    static constexpr size_t maxFileBytes = 4 * 1024 * 1024;

    // Writes through to the file before returning. Returns false when the file could not be
    // written (the value is still kept for this run) or when the settings would grow past
    // maxFileBytes (the change is then not made).
    bool set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key);

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    void setAside(const std::string& why);
    bool save();  // under mu_
    std::filesystem::path file_;
    mutable std::mutex mu_;
    nlohmann::json data_ = nlohmann::json::object();
    bool readOnly_ = false;
    bool tooLarge_ = false;  // the last save found the settings past maxFileBytes  // a damaged file that could not be moved aside stays untouched
};

}  // namespace mira
