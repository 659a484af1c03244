#pragma once
// A TCP listener on one IPv4 address, and the plain TCP connections it accepts.
//
// Listener: setup -> ready(port), or failed(error) when accepting breaks; cancel() always ends
// in cancelled. Connections it accepted live on after it is cancelled, until each is cancelled.
//
// One I/O thread per listener moves the bytes of the listener and of every connection it
// accepted, on non-blocking sockets. It never runs a callback itself: state changes, new
// connections and every receive and send completion are posted to the queue given to start(),
// so a peer that stops reading only stalls its own connection. The thread ends by itself once
// the listener is cancelled and its last connection is closed. The listener and the connections
// own it together: the last of them to go closes what is left and joins it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Error.h"

namespace mira {

class TcpConnection;

class Listener {
public:
    enum class State { setup, ready, failed, cancelled };

    // Failures are Errors of this domain whose code is an errno value.
    static constexpr const char* kDomain = "Listener";

    using StateHandler = std::function<void(State, const std::optional<Error>&)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

    // Creates the socket with local address reuse allowed, binds a port that the system chooses
    // on `address` (an IPv4 address of this computer; "0.0.0.0" is every interface) and listens.
    // The error says which step failed.
    static Result<std::shared_ptr<Listener>> make(const std::string& address);
    ~Listener();  // cancels
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Both handlers are set before start() and run on its queue. A connection that arrives
    // without a new-connection handler is closed.
    void setStateHandler(StateHandler handler);
    void setNewConnectionHandler(NewConnectionHandler handler);
    // Starts accepting and reports ready with the port; only the first call counts.
    void start(std::shared_ptr<Queue> queue);
    // Stops accepting and closes the listening socket. Idempotent.
    void cancel();

    State state() const;
    uint16_t port() const;  // known from make() on

    struct Core;
    struct Loop;
    struct LoopThread;

private:
    explicit Listener(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
    std::shared_ptr<LoopThread> thread_;  // from start() on
};

// One accepted TCP stream. Operations may be asked from any thread; their completions run on
// the queue given to start(), each kind in the order asked.
class TcpConnection {
public:
    // data: 1..maximum bytes; empty with isComplete when the peer ended its side; or an error.
    using ReceiveCompletion = std::function<void(std::vector<uint8_t> data, bool isComplete, std::optional<Error> error)>;
    // Called when the bytes were handed to the system (not when the peer has them).
    using SendCompletion = std::function<void(std::optional<Error> error)>;

    // Each accepted socket keeps at most about this much unsent (the system doubles it), so a
    // send completion is never far ahead of what the peer has taken.
    static constexpr int sendBufferBytes = 256 * 1024;

    ~TcpConnection();  // cancels
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Sets the queue for completions; operations asked before wait for it. Only the first call counts.
    void start(std::shared_ptr<Queue> queue);
    // Closes the socket; pending operations complete with ECANCELED, later ones at once. Unread
    // input is discarded first, so that bytes still on their way to the peer are not cut off by
    // a reset. Idempotent.
    void cancel();

    void receive(size_t maximum, ReceiveCompletion completion);
    void send(std::vector<uint8_t> data, SendCompletion completion = {});
    // The final-message marker: once everything sent before it is written, ends our side of the
    // stream (the peer sees end-of-stream) and completes.
    void sendFinal(SendCompletion completion = {});
    // Completes once the peer has acknowledged every byte sent before it (nothing left in the
    // socket's send queue): the moment the peer has the bytes, not when they left this program.
    void drain(SendCompletion completion);

    struct Core;

private:
    friend struct Listener::Loop;
    TcpConnection(std::shared_ptr<Core> core, std::shared_ptr<Listener::LoopThread> thread);
    std::shared_ptr<Core> core_;
    std::shared_ptr<Listener::LoopThread> thread_;
};

}  // namespace mira
