/*
 * Creates locked working folders and sweeps up those whose lock holder is gone. make() keeps a
 * shared flock on the open folder descriptor until the object is destroyed; removeAbandoned() asks
 * for an exclusive one without blocking, so it passes by a folder that is still marked. Closing
 * the descriptor releases either lock.
 */
#include "Platform/Runtime/ScratchFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Files.h"

namespace mira {

namespace fs = std::filesystem;

std::unique_ptr<ScratchFolder> ScratchFolder::make(const fs::path& folder) {
    if (!Files::makePrivateFolder(folder)) return nullptr;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The shared lock fails at once while a sweep holds the folder exclusively; the new folder is
    // then given up.
    if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(folder, ec);
        return nullptr;
    }
    return std::unique_ptr<ScratchFolder>(new ScratchFolder(folder, fd));
}

ScratchFolder::~ScratchFolder() {
    if (fd_ >= 0) ::close(fd_);
}

int ScratchFolder::removeAbandoned(const fs::path& parent, const std::vector<std::string_view>& prefixes,
                                   double minimumAge) {
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) return 0;
    int removed = 0;
    const double now = Dispatch::wallNow();
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        bool ours = false;
        for (auto prefix : prefixes) ours = ours || (name.size() > prefix.size() && name.starts_with(prefix));
        if (!ours) continue;
        int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // The lock is tried last, only on old folders of this user: with now 1000 and minimumAge
        // 60, a change at 940 qualifies, one at 941 does not.
        bool stale = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() &&
                     double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 <= now - minimumAge &&
                     ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale) {
            std::error_code ec;
            // remove_all reports an error as a huge count, so ec must be checked too.
            removed += fs::remove_all(parent / entry->d_name, ec) > 0 && !ec;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace mira
