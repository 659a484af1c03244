#pragma once
// An IPv4 UDP socket: the raw system calls of the media stream and of the SSDP search, so that
// the code above decides what to send and when, and never touches a descriptor.
#include <cstdint>
#include <span>
#include <string>

#include "Platform/Runtime/Error.h"

namespace mira {

class UdpSocket {
public:
    static constexpr const char* kDomain = "UdpSocket";
    enum Failure : int { socketFailed = 1, badAddress = 2, connectFailed = 3 };

    // A new socket, closed on exec.
    static Result<UdpSocket> open();

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // Options are best effort: a refusal leaves the socket working, only less well.
    // Asks for a send buffer of `bytes`; returns the payload bytes the system granted (0 when unknown).
    int setSendBuffer(int bytes);
    void setTypeOfService(int value);
    void setMulticastHops(int hops);
    // A receive returns empty-handed after this long.
    void setReceiveTimeout(double seconds);

    // Fixes the peer; `host` is an IPv4 address as dotted text.
    Result<void> connect(const std::string& host, uint16_t port);
    // This end's port once connected or sent from, else 0.
    uint16_t localPort() const;

    // To the connected peer, without blocking. 0, or the errno.
    int send(std::span<const uint8_t> datagram);
    // To `host` (dotted IPv4) and `port`. 0, or the errno (EINVAL for a bad address).
    int sendTo(std::span<const uint8_t> datagram, const std::string& host, uint16_t port);

    // One contiguous stretch of memory sent as one message: a single datagram, or, when
    // segmentSize is set, datagrams of that size cut by the system (the last may be shorter).
    struct Message {
        std::span<const uint8_t> bytes;
        uint16_t segmentSize = 0;
    };
    static constexpr size_t kMaxMessages = 64;
    // Sends up to kMaxMessages of them in one system call, without blocking: how many went (at least one),
    // or the negated errno when none did.
    int sendMessages(std::span<const Message> messages);

    // The datagram's length, or -1 after the receive time-out or an error.
    long receive(std::span<uint8_t> buffer);
    // The same, and the sender's dotted IPv4 address in `from`.
    long receiveFrom(std::span<uint8_t> buffer, std::string& from);

    bool isOpen() const { return fd_ >= 0; }
    // Closes now; a socket shared with another thread is closed only once that thread is done with it.
    void close();

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether `text` is an IPv4 (dotted) or IPv6 address literal.
bool isIPv4Literal(const std::string& text);
bool isIPv6Literal(const std::string& text);

}  // namespace mira
