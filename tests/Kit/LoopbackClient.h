#pragma once
// A plain TCP client on 127.0.0.1 (or another loopback address) for tests of our servers: blocking connect, writes, and reads
// bounded by a time-out so that a server that hangs fails the test instead of stalling it.
#include <cstdint>
#include <string>
#include <string_view>

namespace mira::test {

class LoopbackClient {
public:
    // Connects to 127.0.0.1:port. A receive buffer given here (bytes) is set before connecting,
    // so a client that does not read fills up quickly.
    explicit LoopbackClient(uint16_t port, int receiveBuffer = 0);
    // Connects to another loopback address (127.x.y.z), to see what a server listens on.
    LoopbackClient(const std::string& address, uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }
    int connectError() const { return connectError_; }
    bool send(std::string_view bytes);
    void shutdownWrite();
    // Reads until `count` bytes more have arrived, the stream ends or `seconds` pass.
    std::string read(size_t count, double seconds = 30);
    // Reads until the peer ends the stream (or resets it), or `seconds` pass.
    std::string readToEnd(double seconds = 60);
    // What has arrived already, up to `count` bytes, without waiting: for a test whose server
    // runs on its own thread only while the test lets it.
    std::string take(size_t count = SIZE_MAX);
    // The peer ended the stream (orderly, or with a reset).
    bool ended() const { return ended_; }
    // Closes at once with a reset, as a client that vanishes.
    void abort();

private:
    int fd_ = -1;
    bool connected_ = false;
    int connectError_ = 0;
    bool ended_ = false;
};

}  // namespace mira::test
