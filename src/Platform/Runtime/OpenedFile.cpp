/*
 * Opens a regular file and owns its descriptor until it is destroyed or moved from. openNoFollow
 * checks the file and records its size once; readPrefix builds on readAt, which takes explicit
 * offsets and leaves the descriptor's file position alone.
 */
#include "Platform/Runtime/OpenedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mira {

Result<OpenedFile> OpenedFile::openNoFollow(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return Error(kDomain, cannotOpen, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error(kDomain, notRegular, "Not a regular file");
    }
    return OpenedFile(fd, uint64_t(st.st_size));
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    // Without this test, self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

long OpenedFile::readAt(std::span<uint8_t> buffer, uint64_t offset) const {
    ssize_t n;
    do {
        n = ::pread(fd_, buffer.data(), buffer.size(), off_t(offset));
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? long(n) : -1;
}

std::string OpenedFile::readPrefix(uint64_t count) const {
    std::string out(size_t(count), '\0');
    size_t got = 0;
    // pread may return fewer bytes than asked, so reading resumes at got. The end or an error
    // stops it, and the text shrinks to what arrived.
    while (got < out.size()) {
        long n = readAt({reinterpret_cast<uint8_t*>(out.data()) + got, out.size() - got}, got);
        if (n <= 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return out;
}

}  // namespace mira
