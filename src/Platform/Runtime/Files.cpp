/*
 * Wraps POSIX file calls for replacing and reading files, creating folders and testing access. The
 * functions share no state and can be called in any order; each works from its path argument or
 * from environment variables. Failures come back as false, as an empty optional, or as an Error
 * whose code is an errno value.
 */
#include "Platform/Runtime/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mira::Files {

namespace fs = std::filesystem;

namespace {
bool writeAll(int fd, std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
        // write may take fewer bytes than asked: with 10 bytes and a first call returning 4, off
        // becomes 4 and the next call sends the remaining 6.
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += size_t(n);
    }
    return true;
}
}  // namespace

bool writeAtomically(const fs::path& path, std::string_view data, mode_t mode) {
    // The temporary name shares the target's folder, hence its file system, because rename cannot
    // cross file systems.
    std::string tmp = path.string() + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new file is in place, so failing to open the folder does not turn the result into
    // false.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

fs::path configurationHome() {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    if (cfg && *cfg && fs::path(cfg).is_absolute()) return cfg;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".config";
}

fs::path temporaryDirectory() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t && fs::path(t).is_absolute()) return t;
    return "/tmp";
}

bool makePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    // Plain mkdir fails on an existing folder, whereas create_directories would accept it.
    return ::mkdir(folder.c_str(), 0700) == 0;
}

Result<void> ensurePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        return Error(kDomain, err, "cannot create " + folder.string() + ": " + std::strerror(err));
    }
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails S_ISDIR.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Error(kDomain, EPERM, folder.string() + " is not a private folder of this user");
    // Mode 0755 leaves 055 under the mask and is reset; 0700 leaves 0.
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
    return {};
}

bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<void> checkReadable(const fs::path& path) {
    if (::access(path.c_str(), R_OK) == 0) return {};
    const int err = errno;
    return Error(kDomain, err, std::strerror(err));
}

Result<std::string> readWhole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(kDomain, errno, std::strerror(errno));
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int err = errno;
            ::close(fd);
            return Error(kDomain, err, std::strerror(err));
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return data;
}

std::optional<ModifiedTime> modifiedTime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return ModifiedTime{int64_t(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec)};
}

}  // namespace mira::Files
