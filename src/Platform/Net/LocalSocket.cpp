/*
 * Wraps Unix domain sockets and a lock file in objects that each own their descriptors, close them
 * when destroyed and leave -1 behind when moved from. A server calls listen() on a path and then
 * accept(), which waits on the socket and on a pipe together, so that wake() can end the wait from
 * another thread. A client connects to the same path, and both ends then exchange bytes over
 * blocking streams. The file lock works apart from the sockets: open() creates the descriptor and
 * tryLock() claims it.
 */
#include "Platform/Net/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mira {

namespace {

// The path must leave room for a terminating zero, which the memset supplies. On Linux sun_path
// holds 108 bytes, so 107 bytes fit and 108 are refused.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// --- LocalStream ---

bool LocalStream::fits(const std::filesystem::path& path) {
    sockaddr_un address;
    return fillAddress(path, address);
}

Result<LocalStream> LocalStream::connect(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return Error(kDomain, pathTooLong, "the path is too long for a local socket");
    LocalStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The error text is built before the stream's destructor closes the descriptor, so errno still
    // belongs to the failed call.
    if (stream.fd_ < 0 || ::connect(stream.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Error(kDomain, cannotConnect, std::strerror(errno));
    return stream;
}

LocalStream::LocalStream(LocalStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        closeFd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LocalStream::~LocalStream() { closeFd(fd_); }

bool LocalStream::peerIsSameUser() const {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::getuid();
}

void LocalStream::setTimeouts(double seconds) {
    timeval tv{};
    // 2.5 seconds becomes 2 and 500000 microseconds. Zero in both fields means no time limit to
    // the system.
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool LocalStream::writeAll(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        // The system may take part of the data, so the loop resumes at `done`. MSG_NOSIGNAL turns
        // a write to a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool LocalStream::readAll(std::string& out, size_t limit) {
    char buffer[4096];
    // Bytes already in `out` count towards the limit.
    while (out.size() < limit) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, size_t(n));
    }
    return true;
}

bool LocalStream::finishWriting() { return ::shutdown(fd_, SHUT_WR) == 0; }

// --- LocalListener ---

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return Error(kDomain, pathTooLong, "the path is too long for a local socket");
    ::unlink(address.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int wake[2] = {-1, -1};
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::pipe2(wake, O_CLOEXEC) != 0) {
        // Saved first, because closing the descriptor may overwrite errno.
        const int err = errno;
        closeFd(fd);
        return Error(kDomain, cannotListen, std::strerror(err));
    }
    return LocalListener(fd, wake[0], wake[1]);
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_{std::exchange(other.wake_[0], -1), std::exchange(other.wake_[1], -1)} {}

LocalListener::~LocalListener() {
    closeFd(wake_[0]);
    closeFd(wake_[1]);
    closeFd(fd_);
}

std::optional<LocalStream> LocalListener::accept() {
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is checked before the socket, so a wake wins over a waiting connection.
        if (n < 0 || (fds[1].revents & POLLIN)) return std::nullopt;
        int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) return LocalStream(peer);
    }
}

// The byte is never read back, so the pipe stays readable and later waits end at once too.
void LocalListener::wake() {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

// --- FileLock ---

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error(kDomain, cannotOpen, std::strerror(errno));
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() { closeFd(fd_); }

// The lock belongs to the open descriptor, so closing it in the destructor releases the lock.
bool FileLock::tryLock() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

}  // namespace mira
