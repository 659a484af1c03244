/*
 * Opens one blocking TCP connection and keeps a failure as an errno value instead of throwing.
 * read() polls before each recv to keep its deadline, while take() never waits. Both set ended_ at
 * the end of the stream or on an error, and after that neither reads the socket again.
 */
#include "Kit/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace mira::test {

namespace {
int connectTo(in_addr_t address, uint16_t port, int receiveBuffer, int* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Must come before connect, since the handshake settles how large a window can be offered.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    *error = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    return fd;
}
}  // namespace

LoopbackClient::LoopbackClient(uint16_t port, int receiveBuffer) {
    fd_ = connectTo(htonl(INADDR_LOOPBACK), port, receiveBuffer, &connectError_);
    connected_ = connectError_ == 0;
}

LoopbackClient::LoopbackClient(const std::string& address, uint16_t port) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        throw std::invalid_argument("not a loopback address: " + address);
    fd_ = connectTo(a.s_addr, port, 0, &connectError_);
    connected_ = connectError_ == 0;
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Part of the bytes may already have gone out.
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

void LoopbackClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string LoopbackClient::read(size_t count, double seconds) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::string out;
    char buf[65536];
    while (out.size() < count && !ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        // A time-out returns what has arrived and leaves ended_ false, so a later read can go on.
        if (r <= 0) break;
        // Never takes more than was asked for; the rest stays in the socket for the next call.
        ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

std::string LoopbackClient::readToEnd(double seconds) { return read(SIZE_MAX, seconds); }

std::string LoopbackClient::take(size_t count) {
    std::string out;
    char buf[65536];
    while (out.size() < count && !ended_) {
        ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Nothing waiting now is not the end of the stream.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            ended_ = true;
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

void LoopbackClient::abort() {
    // Lingering for zero seconds makes close drop unsent data and send a reset. The -1 afterwards
    // keeps the destructor from closing the descriptor twice.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace mira::test
