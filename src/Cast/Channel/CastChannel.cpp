/*
 * Runs one connection to a TV from connecting to its single close report. start() opens the
 * connection; if a service endpoint is slow or fails, the channel looks up the address once and
 * swaps in a direct connection. Once ready, it sends CONNECT, starts the heartbeat and reads
 * records one after another, answering PINGs itself and passing other messages to onMessage. The
 * ending paths meet in closeOnQueue(), where closed_ lets only the first one through. State flags
 * stay on the serial queue, while conn_ and the two addresses are behind mu_ for other threads.
 */
#include "Cast/Channel/CastChannel.h"

#include <random>

#include "Cast/Channel/CastAddressFinder.h"
#include "Platform/Runtime/Log.h"

namespace mira {

namespace {

// Gives each channel a five-digit sender id such as "sender-48213", fixed for its lifetime.
std::string makeSenderId() {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(10000, 99999);
    return "sender-" + std::to_string(pick(rd));
}

const nlohmann::json& connectPayload() {
    static const nlohmann::json p = {
        {"type", "CONNECT"}, {"origin", nlohmann::json::object()}, {"userAgent", "Miravellon/1.0"}};
    return p;
}

// An interface suffix ("%en0") is not part of the address.
std::optional<std::string> withoutScope(std::optional<std::string> ip) {
    if (ip) ip = ip->substr(0, ip->find('%'));
    return ip;
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr, since start() and the callbacks use weak_from_this() and shared_from_this().
std::shared_ptr<CastChannel> CastChannel::make(Endpoint endpoint, std::shared_ptr<Scheduler> scheduler) {
    return std::shared_ptr<CastChannel>(new CastChannel(std::move(endpoint), std::move(scheduler)));
}

// Members are initialised in the order of their declaration, so endpoint_ and params_ are ready
// when conn_ is built from them.
CastChannel::CastChannel(Endpoint endpoint, std::shared_ptr<Scheduler> scheduler)
    : senderId_(makeSenderId()),
      endpoint_(std::move(endpoint)),
      params_(),
      queue_(scheduler->makeQueue("cast.channel", Priority::normal)),
      conn_(Connection::make(endpoint_, params_)) {}

CastChannel::~CastChannel() {
    if (heartbeat_) heartbeat_->cancel();
}

// Returns an owning copy, so the caller can go on using the connection after the lock is released,
// even if connectDirectly() replaces conn_ meanwhile.
std::shared_ptr<Connection> CastChannel::connection() const {
    std::lock_guard lk(mu_);
    return conn_;
}

std::optional<std::string> CastChannel::remoteIP() const {
    std::lock_guard lk(mu_);
    return remoteIP_;
}

std::optional<std::string> CastChannel::localIP() const {
    std::lock_guard lk(mu_);
    return localIP_;
}

void CastChannel::start(std::function<void()> ready) {
    onReady_ = std::move(ready);
    auto conn = connection();
    // The handler goes in before the connection starts, so no state change is missed.
    install(conn);
    conn->start(queue_);
    std::weak_ptr<CastChannel> weak = weak_from_this();
    if (endpoint_.isService()) {
        // No need to cancel this when the connection is ready sooner: fallBack() checks the flags
        // and then does nothing.
        queue_->asyncAfter(3.0, [weak] {
            if (auto self = weak.lock()) self->fallBack();
        });
    }
    // The limit for the whole attempt, including a fallback begun at 3 s or earlier. The weak
    // pointer keeps the timer from holding the channel alive.
    queue_->asyncAfter(15.0, [weak] {
        if (auto self = weak.lock(); self && !self->isReady_) self->closeOnQueue(std::string(unreachableReason));
    });
}

void CastChannel::install(const std::shared_ptr<Connection>& conn) {
    std::weak_ptr<CastChannel> weak = weak_from_this();
    // Serves only as an identity for handleState() to compare; it is never dereferenced.
    const Connection* raw = conn.get();
    conn->setStateHandler([weak, raw](Connection::State state, const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->handleState(raw, state, error);
    });
}

void CastChannel::handleState(const Connection* conn, Connection::State state,
                              const std::optional<Error>& error) {
    if (conn != connection().get()) return;  // an old connection replaced by the fallback
    std::string description = error ? error->message() : "unknown error";
    switch (state) {
    case Connection::State::ready:
        didBecomeReady();
        break;
    case Connection::State::waiting:
        // The first trouble with a service endpoint starts the fallback and the channel stays
        // open. On the direct connection, or after ready, fallBack() returns false and the channel
        // closes.
        if (!fallBack()) closeOnQueue("Cannot reach device: " + description);
        break;
    case Connection::State::failed:
        if (!fallBack()) closeOnQueue("Connection failed: " + description);
        break;
    case Connection::State::cancelled:
        closeOnQueue(std::nullopt);
        break;
    case Connection::State::setup:
    case Connection::State::preparing:
        break;
    }
}

bool CastChannel::fallBack() {
    if (isReady_ || closed_ || triedFallback_ || !endpoint_.isService()) return false;
    triedFallback_ = true;
    Log::info("TV lookup is slow; finding it directly");
    auto old = connection();
    // conn_ still points to this connection until the look-up answers, so handleState() would
    // accept its cancelled state and close the channel. Removing the handler first prevents that.
    old->setStateHandler(nullptr);
    old->cancel();
    std::weak_ptr<CastChannel> weak = weak_from_this();
    auto queue = queue_;
    CastAddressFinder::find(endpoint_.name, [weak, queue](std::optional<std::string> ip) {
        // The look-up completes on a background queue, but the flags belong to the channel's
        // queue. `queue` is captured by itself so that this hop works even if the channel is gone.
        queue->async([weak, ip] {
            auto self = weak.lock();
            // Seconds may have passed since the look-up began, so the state is checked again.
            if (!self || self->closed_ || self->isReady_) return;
            if (ip) self->connectDirectly(*ip);
            else self->closeOnQueue(std::string(unreachableReason));
        });
    });
    return true;
}

void CastChannel::connectDirectly(const std::string& ip) {
    Log::info("Connecting to the TV at " + ip);
    auto conn = Connection::make(Endpoint::hostPort(ip, port), params_);
    std::shared_ptr<Connection> old;
    {
        // conn_ is exchanged before the new connection starts, as handleState() ignores any
        // connection other than conn_. `old` lives outside this scope, so the previous connection
        // is let go without mu_ held.
        std::lock_guard lk(mu_);
        old = std::exchange(conn_, conn);
    }
    install(conn);
    conn->start(queue_);
}

void CastChannel::didBecomeReady() {
    if (isReady_) return;
    isReady_ = true;
    auto conn = connection();
    auto remote = withoutScope(conn->remoteAddress());
    {
        std::lock_guard lk(mu_);
        remoteIP_ = remote;
        localIP_ = withoutScope(conn->localAddress());
    }
    // Lets the next fallback for this service try this address before searching.
    if (endpoint_.isService() && remote) CastAddressFinder::remember(endpoint_.name, *remote);
    // CONNECT goes out before the first PING and before onReady_ runs, so whatever the owner sends
    // from there follows it.
    send(CastNamespace::connection, platformReceiver, connectPayload());
    std::weak_ptr<CastChannel> weak = weak_from_this();
    heartbeat_ = Timer::repeating(queue_, 5.0, [weak] {
        if (auto self = weak.lock()) self->send(CastNamespace::heartbeat, platformReceiver, {{"type", "PING"}});
    });
    readNext();
    if (onReady_) {
        // Moved out and cleared before the call, so the callback and what it captured are released
        // once it has run.
        auto ready = std::move(onReady_);
        onReady_ = nullptr;
        ready();
    }
}

// Asks for exactly the bytes the reader lacks: 4 for a length header, then the record's length.
// The next receive is issued only after the previous one has been handled.
void CastChannel::readNext() {
    auto conn = connection();
    size_t n = reader_.wanted();
    if (reader_.inRecord()) {
        // A record on its way keeps the channel alive until it has arrived.
        conn->receive(n, [self = shared_from_this()](Bytes data, bool complete, std::optional<Error> error) {
            self->handleReceive(std::move(data), complete, error);
        });
    } else {
        // Between records only a weak pointer is held, so an idle channel goes away when its owner
        // drops it.
        std::weak_ptr<CastChannel> weak = weak_from_this();
        conn->receive(n, [weak](Bytes data, bool complete, std::optional<Error> error) {
            if (auto self = weak.lock()) self->handleReceive(std::move(data), complete, error);
        });
    }
}

void CastChannel::handleReceive(Bytes data, bool isComplete, const std::optional<Error>& error) {
    if (closed_) return;
    // Fewer bytes than asked for means the stream ended or failed. Outside a record an end counts
    // as the device closing, and with neither end nor error no reason is given; inside a record
    // there is always a reason.
    if (error || data.size() != reader_.wanted()) {
        std::optional<std::string> reason;
        if (!reader_.inRecord()) {
            if (isComplete) reason = "Device closed the connection";
            else if (error) reason = error->message();
        } else {
            reason = error ? error->message() : "Connection closed";
        }
        closeOnQueue(reason);
        return;
    }
    std::span<const uint8_t> bytes(data);
    // The data is exactly as long as wanted(), so one push consumes it all. A finished header
    // gives needMore, and the next read then fetches the body.
    switch (reader_.push(bytes)) {
    case CastFrameReader::Event::badLength:
        // With a wrong length there is no telling where the next record starts, so the stream
        // cannot go on.
        closeOnQueue("Bad message length");
        return;
    case CastFrameReader::Event::record:
        // A record that does not decode is dropped; the stream goes on.
        if (auto message = decode(reader_.record())) handle(*message);
        break;
    case CastFrameReader::Event::needMore:
        break;
    }
    if (!closed_) readNext();
}

void CastChannel::handle(const Message& message) {
    if (message.ns == CastNamespace::heartbeat) {
        auto json = message.json();
        if (json) {
            auto type = json->find("type");
            if (type != json->end() && type->is_string() && *type == "PING") {
                // The answer goes to whoever sent the PING, and onMessage does not see it. Other
                // heartbeat messages, such as PONG, are passed on.
                send(CastNamespace::heartbeat, message.source, {{"type", "PONG"}});
                return;
            }
        }
    }
    if (onMessage) onMessage(message);
}

void CastChannel::send(std::string_view ns, std::string_view destination, const nlohmann::json& payload) {
    std::string text;
    try {
        text = payload.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // not writable as JSON (invalid UTF-8): dropped
    }
    sendEncoded(encode(senderId_, destination, ns, text));
}

void CastChannel::connectTransport(std::string_view transportId) {
    send(CastNamespace::connection, transportId, connectPayload());
}

void CastChannel::sendEncoded(Bytes framed) { connection()->send(std::move(framed)); }

void CastChannel::close(std::optional<std::string> reason) {
    // Moves to the queue because closed_ and heartbeat_ have no lock. The strong reference keeps
    // the channel alive until the close has run.
    queue_->async([self = shared_from_this(), reason = std::move(reason)]() mutable {
        self->closeOnQueue(std::move(reason));
    });
}

void CastChannel::closeAfterFlush() {
    // The error is ignored: a failed flush closes the channel as well, without a reason.
    connection()->sendFinal([self = shared_from_this()](std::optional<Error>) {
        self->closeOnQueue(std::nullopt);
    });
}

void CastChannel::closeOnQueue(std::optional<std::string> reason) {
    if (closed_) return;
    // Set before cancel(), so the cancelled state that follows finds the channel closed and does
    // not report a second time.
    closed_ = true;
    if (heartbeat_) heartbeat_->cancel();
    connection()->cancel();
    if (onClose) onClose(std::move(reason));
}

}  // namespace mira
