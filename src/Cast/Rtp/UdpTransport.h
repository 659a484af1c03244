#pragma once
// The media socket of a mirroring stream: a connected IPv4 UDP socket toward the TV's port,
// with a receive thread that hands every datagram to the registered handlers.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "Platform/Runtime/Error.h"

namespace mira {

class UdpTransport {
public:
    static constexpr const char* kDomain = "UdpTransport";
    // Codes of the Error a creation failure throws.
    enum Failure : int { socketFailed = 1, badAddress = 2, connectFailed = 3 };

    // Called on the receive thread with each datagram; it must only copy it and post it on.
    using Handler = std::function<void(std::span<const uint8_t>)>;

    // host: the TV's IPv4 address as dotted text. Throws Error (domain kDomain).
    UdpTransport(const std::string& host, uint16_t port);
    // Closes when close() was not called.
    ~UdpTransport();
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    void addHandler(Handler handler);

    // Sends one datagram without blocking; on ENOBUFS or EAGAIN it waits 200 µs and tries again,
    // at most 50 more times. Returns 0 or the last errno (EBADF once closed).
    int send(std::span<const uint8_t> datagram);
    // Sends several datagrams in one system call where it can, each under the same retry rule.
    // Returns 0 when all went, else the last errno.
    int sendMany(std::span<const std::span<const uint8_t>> datagrams);

    // Stops the receive loop and drops the handlers at once. The descriptor is closed as soon as
    // the receive thread has left its loop and no send is under way, never earlier.
    void close();

    bool isOpen() const;
    // The send buffer the system granted (it may cap the 4 MiB asked for).
    int sendBufferBytes() const;
    // This end's local port (to tell the receiver whom to expect).
    uint16_t localPort() const;
    // Waits (real time) until the descriptor has been closed; true when it has.
    bool waitUntilClosed(double seconds) const;

    struct Shared;  // socket and handlers, shared with the receive thread

private:
    std::shared_ptr<Shared> shared_;
    std::thread receiver_;
};

}  // namespace mira
