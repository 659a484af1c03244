#pragma once
// A Cast TV for tests, in this process: a TLS server (certificate made at start-up) on a
// loopback address of its own, speaking the length-prefixed CastMessage framing. It answers
// PING with PONG, runs scripted replies by namespace and type, records what it received, and
// can misbehave on request (raw bytes, bad lengths, half records, close, silence, freeze).
// Beside it: the TV's HTTP information page on port 8008 and an SSDP responder.
//
// All server work runs on the fake's own threads; every public method may be called from any
// thread. Handlers run on the fake's connection thread and may call send()/reply().
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Cast/Channel/CastMessage.h"
#include "Platform/Net/Endpoint.h"

namespace mira::test {

// Binds sockets of `type` (SOCK_STREAM or SOCK_DGRAM) to every port in `ports` on one
// loopback address 127.x.y.z that no other test holds. Returns the address and the bound
// descriptors (in `ports` order); throws when none is free.
struct LoopbackBinding {
    std::string host;
    std::vector<int> fds;
};
LoopbackBinding bindLoopback(const std::vector<uint16_t>& ports, int type);

// Moves this process into a private network namespace (root, else a user namespace) with
// its loopback interface up; `withMounts` adds a private mount namespace with an empty /run.
// Threads started afterwards inherit it. False when the system allows no such namespace.
bool enterPrivateNetwork(bool withMounts = false);
// Brings this namespace's loopback interface up (multicast on) or down.
bool setLoopback(bool up);

class FakeTV {
public:
    struct Options {
        std::string host;         // empty: a free loopback address of its own
        uint16_t port = 8009;
        bool answerPings = true;  // PONG to every PING
    };
    // Runs for a received message; `payload` is its JSON (null when it is not JSON).
    using Handler = std::function<void(FakeTV& tv, const CastMessage& message, const nlohmann::json& payload)>;

    FakeTV();
    explicit FakeTV(Options options);  // throws std::runtime_error when it cannot listen
    ~FakeTV();
    FakeTV(const FakeTV&) = delete;
    FakeTV& operator=(const FakeTV&) = delete;

    const std::string& host() const;
    uint16_t port() const;
    Endpoint endpoint() const { return Endpoint::hostPort(host(), port()); }

    // Scripting: `handler` runs for each message in `ns` whose JSON "type" equals `type`
    // (an empty type matches every message of the namespace). A later call for the same
    // namespace and type replaces the earlier handler.
    void on(std::string ns, std::string type, Handler handler);

    // Sends to the latest connected sender. Nothing happens when no sender is connected.
    void send(std::string_view ns, std::string_view source, std::string_view destination,
              const nlohmann::json& payload);
    // Answers `to`: from its destination back to its source, in its namespace.
    void reply(const CastMessage& to, const nlohmann::json& payload);
    void sendPing(std::string_view source = "receiver-0", std::string_view destination = "*");
    // Writes bytes into the TLS stream as they are (bad lengths, half records, garbage).
    void sendRaw(std::vector<uint8_t> bytes);

    // Ends the stream cleanly after what is queued (TLS close-notify, then the socket closes).
    void closeConnection();
    // Keeps reading and recording, but answers nothing: no PONG, no scripted replies.
    void setSilent(bool silent);
    // Stops reading and writing altogether; the socket stays open.
    void freeze();

    // Observing.
    size_t connectionCount() const;
    bool waitForConnection(double seconds = 10);
    // True once the latest connection has been closed by the sender (or failed).
    bool waitForDisconnect(double seconds = 10);
    bool disconnected() const;
    std::vector<CastMessage> received() const;
    size_t count(std::string_view ns, std::string_view type) const;
    // The first received message (also one received earlier) that matches.
    std::optional<CastMessage> waitFor(const std::function<bool(const CastMessage&)>& match, double seconds = 10);
    std::optional<CastMessage> waitFor(std::string_view ns, std::string_view type, double seconds = 10);
    // Waits until `count(ns, type)` reaches n.
    bool waitForCount(std::string_view ns, std::string_view type, size_t n, double seconds = 10);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The TV's information page: answers every HTTP request on host:8008 with `body`
// (normally the JSON of eureka_info). Counts the requests it served.
class FakeInfoPage {
public:
    // host: empty for a free loopback address of its own.
    FakeInfoPage(std::string host, std::string body, int status = 200);
    // An information page in the usual shape for `castID` (given with dashes and in upper case,
    // as TVs write "ssdp_udn") and `name` (left out when empty).
    static std::string body(std::string_view castID, std::string_view name);
    ~FakeInfoPage();
    FakeInfoPage(const FakeInfoPage&) = delete;
    FakeInfoPage& operator=(const FakeInfoPage&) = delete;

    const std::string& host() const;
    size_t requests() const;
    std::vector<std::string> requestLines() const;
    // Holds requests unanswered for this long (seconds) before replying.
    void setDelay(double seconds);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Answers each datagram it receives with `answers` datagrams (from its own address).
class FakeSsdpResponder {
public:
    explicit FakeSsdpResponder(std::string host = "", int answers = 1);
    ~FakeSsdpResponder();
    FakeSsdpResponder(const FakeSsdpResponder&) = delete;
    FakeSsdpResponder& operator=(const FakeSsdpResponder&) = delete;

    const std::string& host() const;
    uint16_t port() const;
    // The search messages received so far.
    std::vector<std::string> searches() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mira::test
