/*
 * Sends and receives IPv4 datagrams through one descriptor that the object owns, closes and hands
 * over when moved. After open(), a caller either fixes one receiver with connect() and uses send()
 * or sendMessages(), or names the receiver on every sendTo(). Failures to send come back as errno
 * values rather than Error objects, because a full buffer is an ordinary result there. The receive
 * calls wait for a datagram, up to the receive timeout if one was set.
 */
#include "Platform/Net/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mira {

namespace {

std::string errnoText(int err) {
    // Null for a number without a symbolic name; the number itself is then printed. A known one
    // reads like "EINVAL (Invalid argument)".
    const char* name = strerrorname_np(err);
    return std::string(name ? name : std::to_string(err)) + " (" + std::strerror(err) + ")";
}

// Takes dotted IPv4 text and looks up no host names. Port and address are both stored in network
// byte order.
bool toAddress(const std::string& host, uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

}  // namespace

Result<UdpSocket> UdpSocket::open() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(kDomain, socketFailed, "socket() failed: " + errnoText(errno));
    return UdpSocket(fd);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this check, assigning a socket to itself would close it.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Returns what the system granted, which may be less than asked because it caps the size; 0 means
// the size could not be read.
int UdpSocket::setSendBuffer(int bytes) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &granted, &len) != 0) return 0;
    return granted / 2;  // the system reports twice what it counts as payload
}

void UdpSocket::setTypeOfService(int value) { setsockopt(fd_, IPPROTO_IP, IP_TOS, &value, sizeof value); }

void UdpSocket::setMulticastHops(int hops) {
    // This option accepts a single byte, so hops must lie in 0..255.
    unsigned char ttl = (unsigned char)hops;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

void UdpSocket::setReceiveTimeout(double seconds) {
    // 1.5 seconds becomes 1500000 microseconds, split into 1 and 500000. Zero means waiting
    // without limit.
    long micros = long(seconds * 1e6);
    timeval timeout{micros / 1000000, micros % 1000000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Result<void> UdpSocket::connect(const std::string& host, uint16_t port) {
    sockaddr_in addr;
    if (!toAddress(host, port, addr)) return Error(kDomain, badAddress, "Bad receiver address " + host);
    // On a datagram socket this sends nothing: it sets the default receiver and limits input to
    // datagrams from that address.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return Error(kDomain, connectFailed, "connect() failed: " + errnoText(errno));
    return {};
}

uint16_t UdpSocket::localPort() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

// Never waits: a full send buffer returns EAGAIN at once.
int UdpSocket::send(std::span<const uint8_t> datagram) {
    return ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0 ? 0 : errno;
}

int UdpSocket::sendTo(std::span<const uint8_t> datagram, const std::string& host, uint16_t port) {
    sockaddr_in to;
    if (!toAddress(host, port, to)) return EINVAL;
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n >= 0 ? 0 : errno;
}

// Returns how many messages were taken, or a negative errno when none were. The count may fall
// short of the span, which is also cut at kMaxMessages, so the caller continues from the first
// message not taken.
int UdpSocket::sendMessages(std::span<const Message> messages) {
    constexpr size_t kBatch = kMaxMessages;
    const size_t n = std::min(messages.size(), kBatch);
    if (n == 0) return 0;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    for (size_t i = 0; i < n; ++i) {
        const Message& m = messages[i];
        iov[i] = {const_cast<uint8_t*>(m.bytes.data()), m.bytes.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        // A segment size asks the kernel to cut one buffer into several datagrams: 3000 bytes at
        // 1200 leave as 1200, 1200 and 600. Zero sends the buffer as a single datagram.
        if (m.segmentSize != 0) {
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            std::memcpy(CMSG_DATA(c), &m.segmentSize, sizeof m.segmentSize);
        }
    }
    int sent = ::sendmmsg(fd_, msgs, unsigned(n), MSG_DONTWAIT);
    return sent > 0 ? sent : -(sent < 0 ? errno : EAGAIN);
}

long UdpSocket::receive(std::span<uint8_t> buffer) {
    // 0 is an empty datagram, not an end of stream. Bytes beyond the buffer's size are lost with
    // their datagram.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    return n >= 0 ? long(n) : -1;
}

long UdpSocket::receiveFrom(std::span<uint8_t> buffer, std::string& from) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    // `from` keeps its old value when nothing was received.
    if (n < 0) return -1;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    from = text;
    return long(n);
}

bool isIPv4Literal(const std::string& text) {
    in_addr v4;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool isIPv6Literal(const std::string& text) {
    in6_addr v6;
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace mira
