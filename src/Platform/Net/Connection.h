#pragma once
// A TLS-over-TCP connection to an Endpoint, IPv4 only.
//
// Life cycle: setup -> preparing -> ready, or waiting(error) when the peer cannot be reached,
// or failed(error) when TLS or an established stream breaks; cancel() always ends in cancelled.
// A Bonjour-service endpoint is resolved first; when no mDNS daemon answers it stays preparing.
//
// Every callback (state handler, receive and send completions) runs on the queue given to
// start(). All socket and TLS work happens on one private I/O thread, so the TLS object is
// never touched by two threads; send(), receive() and cancel() may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Net/Endpoint.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Error.h"

namespace mira {

class Connection {
public:
    enum class State { setup, preparing, ready, waiting, failed, cancelled };

    // Failures are Errors of this domain whose code is an errno value (ETIMEDOUT,
    // ECONNREFUSED, …), EPROTO for TLS failures.
    static constexpr const char* kDomain = "Connection";

    // TLS over TCP. The peer's certificate is accepted without examination: Cast TVs present
    // a self-signed, short-lived one that no authority vouches for.
    struct Parameters {
        bool noDelay = true;
        bool keepAlive = true;
        // Unacknowledged data older than this ends the connection with ETIMEDOUT, so a peer
        // that vanished (power cut, network gone) is noticed quickly. 0 keeps the system's.
        double userTimeoutSeconds = 20;
    };

    using StateHandler = std::function<void(State, const std::optional<Error>&)>;
    // data: exactly the length asked for, or fewer when the stream ended (isComplete) or failed (error).
    using ReceiveCompletion = std::function<void(std::vector<uint8_t> data, bool isComplete, std::optional<Error> error)>;
    using SendCompletion = std::function<void(std::optional<Error> error)>;

    static std::shared_ptr<Connection> make(Endpoint endpoint);  // default parameters
    static std::shared_ptr<Connection> make(Endpoint endpoint, Parameters parameters);
    ~Connection();  // cancels and waits for the I/O thread
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Endpoint& endpoint() const { return endpoint_; }
    const Parameters& parameters() const { return parameters_; }
    State state() const;

    // Replaces the state handler; an empty function removes it (later changes go unreported).
    void setStateHandler(StateHandler handler);
    // Starts connecting; callbacks go to `queue`. Only the first call counts.
    void start(std::shared_ptr<Queue> queue);
    // Cancels: closes the socket, completes pending receives and sends with ECANCELED and
    // reports cancelled. Idempotent.
    void cancel();

    // Receives exactly `length` bytes (length >= 1). Receives complete in the order asked.
    void receive(size_t length, ReceiveCompletion completion);
    // Queues bytes for sending (also before ready); sent in order.
    void send(std::vector<uint8_t> data, SendCompletion completion = {});
    // The final-message marker: once everything queued before it is written, ends our side of
    // the stream (TLS close-notify, then TCP half-close) and calls `completion`.
    void sendFinal(SendCompletion completion = {});

    // Dotted IPv4 addresses of the established path; absent before ready.
    std::optional<std::string> remoteAddress() const;
    std::optional<std::string> localAddress() const;

    struct Core;  // shared with the I/O thread

private:
    Connection(Endpoint endpoint, Parameters parameters);
    Endpoint endpoint_;
    Parameters parameters_;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace mira
