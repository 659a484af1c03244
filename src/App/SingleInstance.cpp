#include "App/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/Log.h"

namespace mira {

namespace {

constexpr char header[] = "MIRAVELLON-OPEN 1\n";
constexpr size_t maxMessage = 1 << 20;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

std::filesystem::path socketPath(const std::filesystem::path& folder) { return folder / "instance.sock"; }

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

bool peerIsUs(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::getuid();
}

void setTimeouts(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads to the end (or `limit` bytes); false on a time-out or an error.
bool readAll(int fd, std::string& out, size_t limit) {
    char buffer[4096];
    while (out.size() < limit) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, size_t(n));
    }
    return true;
}

// Our private folder: made 0700, or an existing one that is ours and no link.
bool prepareFolder(const std::filesystem::path& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        error = folder.string() + " is not a private folder of this user";
        return false;
    }
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
    return true;
}

}  // namespace

std::string SingleInstance::encode(const std::vector<std::filesystem::path>& files) {
    std::string message = header;
    for (const auto& file : files) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(file, ec);
        message += (ec ? file : absolute).string();
        message.push_back('\0');
    }
    return message;
}

std::optional<std::vector<std::filesystem::path>> SingleInstance::decode(const std::string& message) {
    std::string_view rest(message);
    if (!rest.starts_with(header)) return std::nullopt;
    rest.remove_prefix(std::strlen(header));
    std::vector<std::filesystem::path> files;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        if (end > 0) files.emplace_back(std::string(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    return files;
}

std::filesystem::path SingleInstance::folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && std::filesystem::is_directory(runtime))
        return std::filesystem::path(runtime) / "miravellon";
    return std::filesystem::temp_directory_path() / ("miravellon-" + std::to_string(::getuid()));
}

SingleInstance::Start SingleInstance::claim(const std::filesystem::path& folder,
                                            const std::vector<std::filesystem::path>& files, double deadline) {
    Start start;
    if (!prepareFolder(folder, start.error)) return start;
    sockaddr_un address;
    if (!fillAddress(socketPath(folder), address)) {
        start.error = "the path " + socketPath(folder).string() + " is too long for a local socket";
        return start;
    }
    Fd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) {
        start.error = std::string("cannot open the instance lock: ") + std::strerror(errno);
        return start;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline);
    std::string message = encode(files);
    while (true) {
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock went with any earlier holder, so a socket file left here is stale.
            ::unlink(address.sun_path);
            Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener.fd, 8) != 0) {
                start.error = std::string("cannot listen for later starts: ") + std::strerror(errno);
                return start;
            }
            start.role = Role::primary;
            start.instance.reset(new SingleInstance(lock.release(), listener.release()));
            return start;
        }
        Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.fd >= 0 && ::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (!peerIsUs(client.fd)) {
                start.error = "the running instance's socket belongs to another user";
                return start;
            }
            setTimeouts(client.fd, std::max(0.5, deadline));
            std::string reply;
            if (writeAll(client.fd, message) && ::shutdown(client.fd, SHUT_WR) == 0 &&
                readAll(client.fd, reply, 64) && reply == "ok\n") {
                start.role = Role::handedOver;
                return start;
            }
            start.error = "the running instance did not answer";
            return start;
        }
        // The holder of the lock is still starting (or just ended): try again shortly.
        if (std::chrono::steady_clock::now() >= until) {
            start.error = "the running instance does not accept files";
            return start;
        }
        ::usleep(50'000);
    }
}

void SingleInstance::listen() {
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        Fd peer(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.fd < 0) continue;
        if (!peerIsUs(peer.fd)) continue;
        // A peer that stalls is dropped after its deadline.
        setTimeouts(peer.fd, 2);
        std::string message;
        if (!readAll(peer.fd, message, maxMessage)) continue;
        auto files = decode(message);
        if (!files) {
            Log::info("Ignored a malformed message on the instance socket");
            continue;
        }
        writeAll(peer.fd, "ok\n");
        if (onOpen) onOpen(std::move(*files));
    }
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_[1], &c, 1);
        thread_.join();
    }
    for (int fd : wakeFd_)
        if (fd >= 0) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace mira
