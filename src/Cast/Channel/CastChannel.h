#pragma once
// One Cast control connection to a TV: TLS to port 8009, length-prefixed CastMessage records
// with JSON payloads, the platform CONNECT, a 5 s heartbeat, PONG to the TV's PINGs, a direct
// address look-up when Bonjour resolution is slow, and exactly one close report.
//
// Everything (state handling, timers, callbacks) runs on the channel's own serial queue
// "cast.channel". send(), connectTransport(), close() and closeAfterFlush() may be called
// from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Cast/Channel/CastMessage.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Json.h"

namespace mira {

class CastChannel : public std::enable_shared_from_this<CastChannel> {
public:
    using Message = CastMessage;

    static constexpr std::string_view platformReceiver = "receiver-0";
    static constexpr uint16_t port = 8009;
    static constexpr std::string_view unreachableReason =
        "Couldn't reach the TV. Make sure it's turned on and on the same network as this computer.";

    // For a Bonjour service, or a host and port (8009). Does not connect yet.
    static std::shared_ptr<CastChannel> make(Endpoint endpoint,
                                             std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~CastChannel();
    CastChannel(const CastChannel&) = delete;
    CastChannel& operator=(const CastChannel&) = delete;

    // Set before start(); called on the channel's queue. onClose is called at most once.
    std::function<void(const Message&)> onMessage;
    std::function<void(std::optional<std::string> reason)> onClose;

    // Connects. `ready` runs once on the channel's queue when TLS is up and the platform
    // CONNECT has been handed to the connection.
    void start(std::function<void()> ready);

    // Sends one JSON message from senderId. A payload that cannot be written as JSON is dropped.
    void send(std::string_view ns, std::string_view destination, const nlohmann::json& payload);
    // The application CONNECT to a receiver application's transport id.
    void connectTransport(std::string_view transportId);
    // Hands already framed bytes (from encode) to the connection, as send() would.
    void sendEncoded(Bytes framed);

    // Ends the channel; onClose gets `reason` unless the channel already closed. Asynchronous.
    void close(std::optional<std::string> reason = std::nullopt);
    // Ends the channel once everything queued has gone out; onClose then gets no reason.
    void closeAfterFlush();

    const std::string& senderId() const { return senderId_; }
    const Endpoint& endpoint() const { return endpoint_; }
    // The TV's and this computer's addresses on the ready connection; read after `ready`.
    std::optional<std::string> remoteIP() const;
    std::optional<std::string> localIP() const;

    static Bytes encode(std::string_view source, std::string_view destination, std::string_view ns,
                        std::string_view payload) {
        return CastMessage::encode(source, destination, ns, payload);
    }
    static std::optional<Message> decode(std::span<const uint8_t> record) { return CastMessage::decode(record); }

private:
    CastChannel(Endpoint endpoint, std::shared_ptr<Scheduler> scheduler);
    std::shared_ptr<Connection> connection() const;
    void install(const std::shared_ptr<Connection>& conn);
    void handleState(const Connection* conn, Connection::State state, const std::optional<Error>& error);
    bool fallBack();
    void connectDirectly(const std::string& ip);
    void didBecomeReady();
    void readNext();
    void handleReceive(Bytes data, bool isComplete, const std::optional<Error>& error);
    void handle(const Message& message);
    void closeOnQueue(std::optional<std::string> reason);

    const std::string senderId_;
    const Endpoint endpoint_;
    const Connection::Parameters params_;
    const std::shared_ptr<Queue> queue_;

    mutable std::mutex mu_;  // guards conn_, remoteIP_ and localIP_ (read from other threads)
    std::shared_ptr<Connection> conn_;
    std::optional<std::string> remoteIP_;
    std::optional<std::string> localIP_;

    // Only on the queue:
    std::function<void()> onReady_;
    bool isReady_ = false;
    bool triedFallback_ = false;
    bool closed_ = false;
    std::shared_ptr<Timer> heartbeat_;
    CastFrameReader reader_;
};

}  // namespace mira
