/*
 * Keeps settings as one JSON object in memory and mirrors it to a file. The constructor loads the
 * file once; after that reads are answered from memory, while each change rewrites the whole file
 * before returning. The typed getters go through value(), which locks and copies, so they take no
 * lock themselves and answer nullopt for a missing key or another type.
 */
#include "Platform/Defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "Platform/Files.h"
#include "Platform/Log.h"

namespace mira {

namespace fs = std::filesystem;

namespace {
fs::path standardPath() { return Files::configurationHome() / "Miravellon" / "defaults.json"; }

// Guards creation and replacement of the shared store; the contents of a store are guarded by its
// own mu_.
std::mutex g_standardMu;
std::unique_ptr<Defaults> g_standard;

}  // namespace

Defaults& Defaults::standard() {
    std::lock_guard lk(g_standardMu);
    if (!g_standard) g_standard = std::make_unique<Defaults>(standardPath());
    return *g_standard;
}

// Destroys the store in use, so a reference obtained earlier from standard() must not be used
// afterwards.
void Defaults::useFileForTesting(const fs::path& file) {
    std::lock_guard lk(g_standardMu);
    g_standard = std::make_unique<Defaults>(file);
}

Defaults::Defaults(fs::path file) : file_(std::move(file)) { load(); }

void Defaults::load() {
    std::error_code missing;
    if (!fs::exists(file_, missing)) return;  // no file yet: empty store
    // A file that exists but cannot be read is set aside like a damaged one, never overwritten.
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    // With exceptions off, bad JSON comes back as a discarded value. An empty or unreadable file
    // gives empty text, which ends up the same way, as does valid JSON that is not an object, such
    // as a list.
    auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        data_ = std::move(parsed);
        return;
    }
    // Keep the damaged file for the user, and start empty.
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".corrupt-%lld", (long long)std::time(nullptr));
    fs::path aside = file_;
    aside += suffix;
    std::error_code ec;
    // Never replace a file set aside earlier.
    for (int n = 2; fs::exists(aside, ec); ++n) {
        // Starts again from the plain path so that suffixes do not pile up: after ".corrupt-1000"
        // comes ".corrupt-1000-2", then ".corrupt-1000-3".
        aside = file_;
        aside += std::string(suffix) + "-" + std::to_string(n);
    }
    fs::rename(file_, aside, ec);
    Log::info("Settings file " + file_.string() + " could not be read; kept as " + aside.string() +
              " and starting with empty settings");
    data_ = nlohmann::json::object();
}

// Takes no lock: set() and remove() call it while holding mu_.
bool Defaults::save() {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    // Invalid UTF-8 in a string is replaced; the default handler would throw here.
    std::string text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return Files::writeAtomically(file_, text, 0600);
}

std::optional<nlohmann::json> Defaults::value(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

bool Defaults::contains(const std::string& key) const {
    std::lock_guard lk(mu_);
    return data_.contains(key);
}

std::optional<std::string> Defaults::string(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> Defaults::boolean(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<int64_t> Defaults::integer(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    // The cast would wrap above INT64_MAX: 9223372036854775808 is stored as unsigned and gives
    // nullopt.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
}

std::optional<double> Defaults::number(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<nlohmann::json> Defaults::object(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_object()) return std::nullopt;
    return v;
}

// The new value stays in memory even when false reports that it was not written.
bool Defaults::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lk(mu_);
    data_[key] = std::move(value);
    return save();
}

bool Defaults::remove(const std::string& key) {
    std::lock_guard lk(mu_);
    data_.erase(key);
    return save();
}

}  // namespace mira
