#pragma once
// The socket of a benchmark's stand-in TV: UDP on 127.0.0.1, a port of the system's choosing and
// a receive buffer large enough for a burst of a 4K key frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace mira::bench {

// The descriptor (-1 on failure) and, through `port`, the port it is bound to.
inline int loopbackUdpSocket(uint16_t& port, int receiveBuffer = 8 << 20) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace mira::bench
