#include "Platform/Runtime/Defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Error.h"
#include "Platform/Runtime/Files.h"
#include "Platform/Runtime/JsonText.h"
#include "Platform/Runtime/Log.h"

namespace mira {

namespace fs = std::filesystem;

namespace {
fs::path standardPath() { return Files::configurationHome() / "Miravellon" / "defaults.json"; }

std::mutex g_standardMu;
std::unique_ptr<Defaults> g_standard;

}  // namespace

Defaults& Defaults::standard() {
    std::lock_guard lk(g_standardMu);
    if (!g_standard) g_standard = std::make_unique<Defaults>(standardPath());
    return *g_standard;
}

void Defaults::useFileForTesting(const fs::path& file) {
    std::lock_guard lk(g_standardMu);
    g_standard = std::make_unique<Defaults>(file);
}

void Defaults::useMemoryOnly() {
    std::lock_guard lk(g_standardMu);
    g_standard = std::make_unique<Defaults>(fs::path());
}

Defaults::Defaults(fs::path file) : file_(std::move(file)) {
    if (!file_.empty()) load();
}

namespace {
// The file's bytes when it is a regular file of at most `limit` bytes; else the reason. A FIFO,
// a device or a link to one is never opened for reading, so nothing blocks.
Result<std::string> readRegularFile(const fs::path& file, size_t limit) {
    auto fail = [](int code, const std::string& why) -> Result<std::string> {
        return Error(Defaults::kDomain, code, why);
    };
    auto tooLarge = [&] { return fail(EFBIG, "larger than " + std::to_string(limit) + " bytes"); };
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(errno, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, "not a regular file");
    if (size_t(st.st_size) > limit) return tooLarge();
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(errno, std::strerror(errno));
    std::string text;
    // Checked again on the open file: the name may have been swapped since.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(EINVAL, "not a regular file");
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(e, std::strerror(e));
        }
        if (n == 0) break;
        text.append(buffer, size_t(n));
        if (text.size() > limit) {  // grew while being read
            ::close(fd);
            return tooLarge();
        }
    }
    ::close(fd);
    return text;
}
}  // namespace

void Defaults::load() {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) return;  // no file yet: empty store
    // A file that exists but cannot be read is set aside like a damaged one, never overwritten.
    auto text = readRegularFile(file_, maxFileBytes);
    if (!text) return setAside(text.error().message());
    auto parsed = JsonText::parseObject(*text, maxFileBytes);
    if (!parsed) return setAside(parsed.error().message());
    data_ = std::move(*parsed);
}

// Keeps the damaged file for the user, and starts empty.
void Defaults::setAside(const std::string& why) {
    data_ = nlohmann::json::object();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".corrupt-%lld", (long long)std::floor(Dispatch::wallNow()));
    fs::path aside = file_;
    aside += suffix;
    auto taken = [](const fs::path& p) {
        std::error_code ec;
        auto type = fs::symlink_status(p, ec).type();
        return !ec && type != fs::file_type::not_found;  // a name that cannot be looked up fails the move below
    };
    // Never replace a file set aside earlier.
    for (int n = 2; taken(aside); ++n) {
        aside = file_;
        aside += std::string(suffix) + "-" + std::to_string(n);
    }
    // The name itself moves (a link, not what it points to).
    if (::rename(file_.c_str(), aside.c_str()) == 0) {
        Log::info("Settings file " + file_.string() + " could not be read (" + why + "); kept as " + aside.string() +
                  " and starting with empty settings");
        return;
    }
    const std::string error = std::strerror(errno);
    readOnly_ = true;
    Log::info("Settings file " + file_.string() + " could not be read (" + why + ") and could not be moved aside (" +
              error + "); starting with empty settings, and changes will not be saved");
}

bool Defaults::save() {
    std::string text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // What is written must read back: a file past the limit would be set aside at the next start.
    if (text.size() > maxFileBytes) {
        tooLarge_ = true;
        return false;
    }
    tooLarge_ = false;
    if (file_.empty()) return true;
    if (readOnly_) return false;
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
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

bool Defaults::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lk(mu_);
    std::optional<nlohmann::json> before;
    if (auto it = data_.find(key); it != data_.end()) before = std::move(*it);
    data_[key] = std::move(value);
    if (save()) return true;
    // A file that failed to write keeps the value for this run (a later restore still finds
    // it); one that would grow past the limit does not take it at all.
    if (!tooLarge_) return false;
    Log::info("Settings value for " + key + " not kept: the settings would grow past " +
              std::to_string(maxFileBytes) + " bytes");
    if (before)
        data_[key] = std::move(*before);
    else
        data_.erase(key);
    return false;
}

bool Defaults::remove(const std::string& key) {
    std::lock_guard lk(mu_);
    data_.erase(key);
    return save();
}

}  // namespace mira
