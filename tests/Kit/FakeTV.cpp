/*
 * Provides fake devices on loopback addresses: a TLS Cast receiver, an HTTP info page and an SSDP
 * responder. Each keeps its state in an Impl, runs poll loops on its own threads and is stopped
 * through a flag plus a Waker, after which its destructor joins the threads and closes the
 * sockets. In the TV, an accept thread starts one serving thread per connection; that thread
 * decodes records, stores them, runs handlers and writes what other threads have queued. One mutex
 * per fake guards the state shared with the test, and handlers run without it.
 */
#include "Kit/FakeTV.h"
#include "Platform/Net/OpenSsl.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "Cast/Channel/CastAddressFinder.h"
#include "Kit/HttpsTestServer.h"

namespace mira::test {

namespace {
const detail::OpenSslAtStart openSslAtStart;
}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineIn(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A wake-up descriptor for poll loops.
struct Waker {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Waker() { ::close(fd); }
    void wake() const {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
    void drain() const {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    }
};

// Waits for `fd` (events, when non-zero) or the waker, up to `ms`; returns fd's revents.
short pollWith(const Waker& waker, int fd, short events, int ms = -1) {
    // With events at zero the second entry is left out entirely, because poll would report a
    // hang-up or error on it even when asked for nothing.
    pollfd fds[2] = {{waker.fd, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(fds, events ? 2 : 1, ms);
    if (n > 0 && fds[0].revents) waker.drain();
    // Zero covers a wake-up, a timeout and an error alike, so callers go round their loop and look
    // at their flags again.
    return events && n > 0 ? fds[1].revents : 0;
}

bool tryBind(int fd, const std::string& host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The host must be dotted IPv4 text; no name is looked up here.
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Binds all the ports on one host or none: the first failure closes the sockets opened so far.
// Descriptors come back in the order of the ports, and the caller owns them.
std::optional<std::vector<int>> bindAll(const std::string& host, const std::vector<uint16_t>& ports, int type) {
    std::vector<int> fds;
    for (uint16_t port : ports) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        int on = 1;
        // TCP only: lets a port in TIME_WAIT be reused, never a port someone listens on.
        if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd < 0 || !tryBind(fd, host, port) || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
            if (fd >= 0) ::close(fd);
            for (int f : fds) ::close(f);
            return std::nullopt;
        }
        fds.push_back(fd);
    }
    return fds;
}

// Gives an empty string for a payload that is not an object, or whose type is missing or not a
// string, so lookups by type never throw.
std::string jsonType(const nlohmann::json& payload) {
    if (payload.is_object()) {
        auto t = payload.find("type");
        if (t != payload.end() && t->is_string()) return t->get<std::string>();
    }
    return {};
}

SSL_CTX* serverContext() {
    // Built once and shared by all the fake TVs in the process. If the lambda throws, the static
    // stays uninitialized and the next call tries again.
    static SSL_CTX* ctx = [] {
        const auto& certs = TestCertificates::shared();
        if (!certs.ok()) throw std::runtime_error("FakeTV: could not make a test certificate");
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        if (!c || SSL_CTX_use_certificate_chain_file(c, certs.certFile().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(c, certs.keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("FakeTV: could not load the test certificate");
        // Partial writes let SSL_write return after part of a buffer; serve() then erases just
        // that part and carries on with the rest.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A sender that drops TCP without a close-notify then reads as an ordinary end of stream
        // instead of a protocol error.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        return c;
    }();
    return ctx;
}

}  // namespace

LoopbackBinding bindLoopback(const std::vector<uint16_t>& ports, int type) {
    // The random start keeps test processes running side by side from trying the same addresses in
    // the same order.
    static std::atomic<uint32_t> counter{std::random_device{}()};
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // The step is odd, so the counter passes through all 32-bit values before it repeats. For
        // example, h = 0x00050A07 gives 1 + 5, then 10, then 1 + 330247 % 254 = 48, so the host is
        // 127.6.10.48.
        uint32_t h = counter.fetch_add(2654435761u);
        // 127.1-254.x.1-254: clear of 127.0.0.1 and of the network and broadcast-looking ends.
        std::string host = "127." + std::to_string(1 + (h >> 16) % 254) + "." + std::to_string((h >> 8) & 0xFF) +
                           "." + std::to_string(1 + h % 254);
        // A taken port only means trying the next address; the caller gets a host on which all the
        // ports are bound.
        if (auto fds = bindAll(host, ports, type)) return {host, *fds};
    }
    throw std::runtime_error("no free loopback address");
}

bool setLoopback(bool up) {
    // The socket carries no traffic; the interface ioctls just need some descriptor to work on.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that the other bits are written back unchanged.
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        if (up) ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
        else ifr.ifr_flags &= ~IFF_UP;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (fd >= 0) ::close(fd);
    return ok;
}

bool enterPrivateNetwork(bool withMounts) {
    int flags = CLONE_NEWNET | (withMounts ? CLONE_NEWNS : 0);
    // The plain call needs privileges. The second try adds a user namespace, which grants them
    // over the namespaces made in the same call, but the kernel refuses that in a process with
    // several threads, so call this before starting any.
    if (unshare(flags) != 0 && unshare(CLONE_NEWUSER | flags) != 0) return false;
    if (withMounts) {
        // Makes the mounts private first, or the tmpfs over /run could spread to the namespace
        // this process came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    }
    // A new network namespace starts with its loopback interface down, and the fakes here need it
    // up to be reached.
    return setLoopback(true);
}

// ---- FakeTV

struct FakeTVConnection {
    int fd = -1;
    SSL* ssl = nullptr;
    Waker waker;
    std::thread thread;
    // Guarded by FakeTV::Impl::mu:
    std::deque<Bytes> out;
    bool closeRequested = false;
    // Nothing resets this: a frozen connection stays so until the TV is destroyed.
    bool frozen = false;
    // Set under the mutex so that a waiter cannot miss the change between its check and its sleep,
    // and atomic so that the serving thread can read it without locking.
    std::atomic<bool> peerGone{false};
};

struct FakeTV::Impl {
    FakeTV* owner = nullptr;
    Options options;
    int listenFd = -1;
    Waker waker;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    // Notified for a new connection, a stored message and a lost peer, the three things the wait
    // methods look for.
    std::condition_variable cv;
    // Entries are never removed, so the size counts all connections ever accepted and the last one
    // is the newest.
    std::vector<std::shared_ptr<FakeTVConnection>> connections;
    std::vector<CastMessage> received;
    // Index i here belongs to received[i]; both must grow together under the mutex.
    std::vector<std::string> receivedTypes;  // the JSON "type" of each, parsed once
    // Keyed by namespace and type; an empty type serves whatever has no handler of its own in that
    // namespace.
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    bool silent = false;

    // Exists apart from FakeTV::count() because the wait predicates already hold the mutex, which
    // cannot be locked twice by one thread.
    size_t count(std::string_view ns, std::string_view type) const {  // under mu
        size_t n = 0;
        for (size_t i = 0; i < received.size(); ++i)
            if (received[i].ns == ns && receivedTypes[i] == type) ++n;
        return n;
    }

    std::shared_ptr<FakeTVConnection> current() const {
        return connections.empty() ? nullptr : connections.back();
    }

    // Bytes go to the newest connection, and are dropped without a sign when there has been none.
    void enqueue(Bytes bytes) {
        std::shared_ptr<FakeTVConnection> c;
        {
            std::lock_guard lk(mu);
            c = current();
            if (!c) return;
            c->out.push_back(std::move(bytes));
        }
        c->waker.wake();
    }

    void acceptLoop() {
        while (!stopping) {
            // The mask matters because poll can also report errors that were not asked for.
            if (!(pollWith(waker, listenFd, POLLIN) & POLLIN)) continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto c = std::make_shared<FakeTVConnection>();
            c->fd = fd;
            c->ssl = SSL_new(serverContext());
            SSL_set_fd(c->ssl, fd);
            // No handshake call follows: in accept state the first SSL_read or SSL_write in
            // serve() performs it.
            SSL_set_accept_state(c->ssl);
            {
                std::lock_guard lk(mu);
                connections.push_back(c);
            }
            cv.notify_all();
            // The thread holds its own reference to the connection. This member is assigned after
            // the connection is already in the list, so stop() must join the accept thread before
            // it looks at it.
            c->thread = std::thread([this, c] { serve(*c); });
        }
    }

    // Reads records, answers them, writes what is queued; runs until stopped.
    void serve(FakeTVConnection& c) {
        // TLS writes to a sender that left must fail with EPIPE, not kill the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Lives as long as the connection, because a record can be split over several TLS reads.
        CastFrameReader reader;
        uint8_t buf[16384];
        bool finished = false;  // our side ended (close-notify and FIN sent)
        while (!stopping) {
            short events = 0;
            bool frozen, closing;
            {
                std::lock_guard lk(mu);
                frozen = c.frozen;
                closing = c.closeRequested;
            }
            if (frozen || c.peerGone) {
                // Only the waker is watched, so a frozen TV leaves its socket open but neither
                // reads nor writes, and a lost peer does not make the loop spin.
                pollWith(c.waker, c.fd, 0);
                continue;
            }
            // Write what is queued.
            for (;;) {
                // The pointer outlives the lock: appending to a deque leaves references to its
                // elements intact, and only this thread pops.
                Bytes* front = nullptr;
                {
                    std::lock_guard lk(mu);
                    if (!c.out.empty()) front = &c.out.front();
                }
                if (!front || finished) break;
                // SSL_get_error also looks at the thread's error queue, where an old entry would
                // make a harmless retry look like a failure.
                ERR_clear_error();
                int n = SSL_write(c.ssl, front->data(), int(front->size()));
                if (n <= 0) {
                    int e = SSL_get_error(c.ssl, n);
                    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) events |= POLLOUT;
                    else markGone(c);
                    break;
                }
                std::lock_guard lk(mu);
                // After 16384 of 40000 bytes were written, 23616 stay at the front and go out in
                // the next round of this loop.
                front->erase(front->begin(), front->begin() + n);
                if (front->empty()) c.out.pop_front();
            }
            bool drained;
            {
                std::lock_guard lk(mu);
                drained = c.out.empty();
            }
            // Closing waits for an empty queue, so messages sent before closeConnection() still
            // reach the sender.
            if (closing && drained && !finished) {
                SSL_shutdown(c.ssl);
                ::shutdown(c.fd, SHUT_WR);
                // Reading goes on after our end is closed, so that the sender's own close is
                // noticed; records that arrive meanwhile are not handled.
                finished = true;
            }
            // Read and answer.
            for (;;) {
                ERR_clear_error();
                int n = SSL_read(c.ssl, buf, sizeof buf);
                if (n <= 0) {
                    int e = SSL_get_error(c.ssl, n);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) events |= POLLIN;
                    else markGone(c);
                    break;
                }
                std::span<const uint8_t> bytes(buf, size_t(n));
                // One read may bring several records, or only a piece of one.
                while (!bytes.empty()) {
                    auto ev = reader.push(bytes);
                    if (ev == CastFrameReader::Event::badLength) {
                        markGone(c);
                        break;
                    }
                    if (ev == CastFrameReader::Event::record && !finished)
                        if (auto m = CastMessage::decode(reader.record())) handle(*m);
                }
            }
            if (c.peerGone) continue;
            // A reply that handle() queued on this connection has already woken its waker, so this
            // returns at once and the next round writes it.
            pollWith(c.waker, c.fd, events ? events : POLLIN);
        }
    }

    void markGone(FakeTVConnection& c) {
        {
            std::lock_guard lk(mu);
            c.peerGone = true;
        }
        cv.notify_all();
    }

    void handle(const CastMessage& m) {
        auto payload = nlohmann::json::parse(m.payload, nullptr, false);
        // A payload that is not JSON reaches handlers as null; the stored message keeps the
        // original text.
        if (payload.is_discarded()) payload = nullptr;
        std::string type = jsonType(payload);
        Handler handler;
        bool quiet;
        {
            std::lock_guard lk(mu);
            // Stored before any answer is made, so a test woken by waitFor() may run before the
            // handler has finished.
            received.push_back(m);
            receivedTypes.push_back(type);
            quiet = silent;
            auto it = handlers.find({m.ns, type});
            if (it == handlers.end()) it = handlers.find({m.ns, ""});
            // The handler is copied and called after unlocking, because a reply takes the same
            // mutex in enqueue().
            if (it != handlers.end()) handler = it->second;
        }
        cv.notify_all();
        // A silent TV still stores messages and wakes waiters; it just answers nothing, not even
        // pings.
        if (quiet) return;
        // With answerPings set, a ping ends here and a handler registered for it is not called.
        if (m.ns == CastNamespace::heartbeat && type == "PING" && options.answerPings) {
            owner->reply(m, {{"type", "PONG"}});
            return;
        }
        if (handler) handler(*owner, m, payload);
    }

    void stop() {
        stopping = true;
        waker.wake();
        // Joined first: from here on the list of connections cannot grow and each one has its
        // thread in place.
        if (acceptThread.joinable()) acceptThread.join();
        std::vector<std::shared_ptr<FakeTVConnection>> all;
        {
            std::lock_guard lk(mu);
            // Copied so that the joins below run unlocked; a serving thread needs the mutex to
            // finish its round.
            all = connections;
        }
        for (auto& c : all) {
            c->waker.wake();
            if (c->thread.joinable()) c->thread.join();
            // The TLS state and the socket go only once their thread has ended, since it uses both
            // without locking.
            SSL_free(c->ssl);
            ::close(c->fd);
        }
        if (listenFd >= 0) ::close(listenFd);
    }
};

FakeTV::FakeTV() : FakeTV(Options()) {}

FakeTV::FakeTV(Options options) : impl_(std::make_shared<Impl>()) {
    serverContext();  // the certificate first: fail before listening
    impl_->owner = this;
    if (options.host.empty()) {
        auto b = bindLoopback({options.port}, SOCK_STREAM);
        options.host = b.host;
        impl_->listenFd = b.fds[0];
    } else {
        auto fds = bindAll(options.host, {options.port}, SOCK_STREAM);
        if (!fds) throw std::runtime_error("FakeTV: cannot listen on " + options.host + ":" + std::to_string(options.port));
        impl_->listenFd = (*fds)[0];
    }
    impl_->options = options;
    // Started last, because the threads read the options without locking. The raw pointer holds
    // since the destructor joins them before impl_ is released.
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

FakeTV::~FakeTV() { impl_->stop(); }

const std::string& FakeTV::host() const { return impl_->options.host; }
uint16_t FakeTV::port() const { return impl_->options.port; }

void FakeTV::on(std::string ns, std::string type, Handler handler) {
    std::lock_guard lk(impl_->mu);
    // Registering the same pair again replaces the earlier handler; a call already running keeps
    // its copy.
    impl_->handlers[{std::move(ns), std::move(type)}] = std::move(handler);
}

void FakeTV::send(std::string_view ns, std::string_view source, std::string_view destination,
                  const nlohmann::json& payload) {
    impl_->enqueue(CastMessage::encode(source, destination, ns, payload.dump()));
}

void FakeTV::reply(const CastMessage& to, const nlohmann::json& payload) {
    // Source and destination swap places. The answer goes to the newest connection, which need not
    // be the one the message came in on.
    send(to.ns, to.destination, to.source, payload);
}

void FakeTV::sendPing(std::string_view source, std::string_view destination) {
    send(CastNamespace::heartbeat, source, destination, {{"type", "PING"}});
}

// Skips the encoding, so a test can send broken or partial records.
void FakeTV::sendRaw(std::vector<uint8_t> bytes) { impl_->enqueue(std::move(bytes)); }

void FakeTV::closeConnection() {
    std::shared_ptr<FakeTVConnection> c;
    {
        std::lock_guard lk(impl_->mu);
        c = impl_->current();
        if (!c) return;
        // Only a request: the serving thread closes after writing what is queued, so this returns
        // before the sender sees it.
        c->closeRequested = true;
    }
    c->waker.wake();
}

void FakeTV::setSilent(bool silent) {
    std::lock_guard lk(impl_->mu);
    impl_->silent = silent;
}

void FakeTV::freeze() {
    std::shared_ptr<FakeTVConnection> c;
    {
        std::lock_guard lk(impl_->mu);
        c = impl_->current();
        if (!c) return;
        c->frozen = true;
    }
    c->waker.wake();
}

size_t FakeTV::connectionCount() const {
    std::lock_guard lk(impl_->mu);
    return impl_->connections.size();
}

bool FakeTV::waitForConnection(double seconds) {
    std::unique_lock lk(impl_->mu);
    // True at once if a connection was ever accepted, even one that has ended since; compare
    // connectionCount() to detect a reconnect.
    return impl_->cv.wait_until(lk, deadlineIn(seconds), [&] { return !impl_->connections.empty(); });
}

bool FakeTV::disconnected() const {
    std::lock_guard lk(impl_->mu);
    auto c = impl_->current();
    // Looks at the newest connection only, and is false before the first one.
    return c && c->peerGone;
}

bool FakeTV::waitForDisconnect(double seconds) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_until(lk, deadlineIn(seconds), [&] {
        auto c = impl_->current();
        return c && c->peerGone;
    });
}

std::vector<CastMessage> FakeTV::received() const {
    std::lock_guard lk(impl_->mu);
    return impl_->received;
}

size_t FakeTV::count(std::string_view ns, std::string_view type) const {
    std::lock_guard lk(impl_->mu);
    return impl_->count(ns, type);
}

std::optional<CastMessage> FakeTV::waitFor(const std::function<bool(const CastMessage&)>& match, double seconds) {
    std::unique_lock lk(impl_->mu);
    std::optional<CastMessage> found;
    // Each wake-up scans from the first message, so one received before the call counts too. The
    // match function runs under the mutex and must not call this TV's own methods that lock it.
    impl_->cv.wait_until(lk, deadlineIn(seconds), [&] {
        for (const auto& m : impl_->received)
            if (match(m)) {
                found = m;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<CastMessage> FakeTV::waitFor(std::string_view ns, std::string_view type, double seconds) {
    std::unique_lock lk(impl_->mu);
    std::optional<CastMessage> found;
    impl_->cv.wait_until(lk, deadlineIn(seconds), [&] {
        for (size_t i = 0; i < impl_->received.size(); ++i)
            if (impl_->received[i].ns == ns && impl_->receivedTypes[i] == type) {
                found = impl_->received[i];
                return true;
            }
        return false;
    });
    return found;
}

bool FakeTV::waitForCount(std::string_view ns, std::string_view type, size_t n, double seconds) {
    std::unique_lock lk(impl_->mu);
    // The number is a total since the start: to wait for one more, pass the present count plus
    // one.
    return impl_->cv.wait_until(lk, deadlineIn(seconds), [&] { return impl_->count(ns, type) >= n; });
}

// ---- FakeInfoPage

struct FakeInfoPage::Impl {
    std::string host;
    std::string body;
    int status = 200;
    int listenFd = -1;
    Waker waker;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread> workers;
    std::vector<std::string> requestLines;
    double delay = 0;

    void acceptLoop() {
        while (!stopping) {
            if (!(pollWith(waker, listenFd, POLLIN) & POLLIN)) continue;
            // Unlike the TV's sockets this one blocks, since each request has a thread to itself
            // and a delayed answer holds up no other.
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(mu);
            workers.emplace_back([this, fd] { answer(fd); });
        }
    }

    void answer(int fd) {
        // Limits each receive to five seconds, so a client that goes quiet cannot hold up the
        // destructor's join forever.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        double wait;
        {
            std::unique_lock lk(mu);
            // Without a line end, find() gives npos and whatever arrived is stored whole.
            requestLines.push_back(request.substr(0, request.find("\r\n")));
            wait = delay;
            // Waiting releases the mutex, so other requests are still recorded meanwhile, and
            // stopping cuts the delay short.
            cv.wait_for(lk, std::chrono::duration<double>(wait), [&] { return stopping.load(); });
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " Fake\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Reads until the client closes: closing a socket with unread data can send a reset, which
        // may destroy the reply before the client has read it.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
};

FakeInfoPage::FakeInfoPage(std::string host, std::string body, int status) : impl_(std::make_shared<Impl>()) {
    if (host.empty()) {
        auto b = bindLoopback({CastAddressFinder::infoPort}, SOCK_STREAM);
        host = b.host;
        impl_->listenFd = b.fds[0];
    } else {
        auto fds = bindAll(host, {CastAddressFinder::infoPort}, SOCK_STREAM);
        if (!fds) throw std::runtime_error("FakeInfoPage: cannot listen on " + host + ":8008");
        impl_->listenFd = (*fds)[0];
    }
    // Host, body and status are fixed before the thread starts and never change, so the workers
    // read them without locking.
    impl_->host = std::move(host);
    impl_->body = std::move(body);
    impl_->status = status;
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

std::string FakeInfoPage::body(std::string_view castID, std::string_view name) {
    // TVs write the id as an upper-case UUID with dashes.
    std::string udn;
    for (size_t i = 0; i < castID.size(); ++i) {
        // The positions fit an id of 32 digits: 0123456789abcdef0123456789abcdef becomes
        // 01234567-89AB-CDEF-0123-456789ABCDEF. The length is not checked.
        if (i == 8 || i == 12 || i == 16 || i == 20) udn.push_back('-');
        udn.push_back(char(std::toupper((unsigned char)castID[i])));
    }
    nlohmann::json j = {{"ssdp_udn", udn}, {"version", 12}};
    // Without a name the key is left out rather than written as an empty string.
    if (!name.empty()) j["name"] = name;
    return j.dump();
}

FakeInfoPage::~FakeInfoPage() {
    impl_->stopping = true;
    impl_->waker.wake();
    impl_->cv.notify_all();
    // After this join no worker can be added, so the swap below takes them all; they are joined
    // unlocked because they lock the mutex themselves.
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(impl_->mu);
        workers.swap(impl_->workers);
    }
    for (auto& t : workers) t.join();
    ::close(impl_->listenFd);
}

const std::string& FakeInfoPage::host() const { return impl_->host; }

size_t FakeInfoPage::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requestLines.size();
}

std::vector<std::string> FakeInfoPage::requestLines() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requestLines;
}

void FakeInfoPage::setDelay(double seconds) {
    std::lock_guard lk(impl_->mu);
    // Applies to requests read from now on; one already waiting keeps the delay it copied.
    impl_->delay = seconds;
}

// ---- FakeSsdpResponder

struct FakeSsdpResponder::Impl {
    std::string host;
    int fd = -1;
    int answers = 1;
    Waker waker;
    std::atomic<bool> stopping{false};
    std::thread thread;
    mutable std::mutex mu;
    std::vector<std::string> searches;

    void loop() {
        char buf[4096];
        while (!stopping) {
            if (!(pollWith(waker, fd, POLLIN) & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // Takes one datagram per round; poll reports the socket again while more are waiting.
            // MSG_DONTWAIT keeps the thread from hanging if the datagram is gone by now.
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            {
                std::lock_guard lk(mu);
                // Stores the raw text of whatever arrives, without checking that it is a search.
                searches.emplace_back(buf, size_t(n));
            }
            static const std::string reply = "HTTP/1.1 200 OK\r\nST: urn:dial-multiscreen-org:service:dial:1\r\n\r\n";
            // Zero answers makes a device that hears searches but stays quiet; more than one
            // imitates repeated replies.
            for (int i = 0; i < answers; ++i)
                ::sendto(fd, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
};

FakeSsdpResponder::FakeSsdpResponder(std::string host, int answers) : impl_(std::make_shared<Impl>()) {
    constexpr uint16_t ssdpPort = 1900;
    if (host.empty()) {
        auto b = bindLoopback({ssdpPort}, SOCK_DGRAM);
        host = b.host;
        impl_->fd = b.fds[0];
    } else {
        auto fds = bindAll(host, {ssdpPort}, SOCK_DGRAM);
        if (!fds) throw std::runtime_error("FakeSsdpResponder: cannot bind " + host + ":1900");
        impl_->fd = (*fds)[0];
    }
    impl_->host = std::move(host);
    impl_->answers = answers;
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

FakeSsdpResponder::~FakeSsdpResponder() {
    impl_->stopping = true;
    impl_->waker.wake();
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->fd);
}

const std::string& FakeSsdpResponder::host() const { return impl_->host; }
uint16_t FakeSsdpResponder::port() const { return 1900; }

std::vector<std::string> FakeSsdpResponder::searches() const {
    std::lock_guard lk(impl_->mu);
    return impl_->searches;
}

}  // namespace mira::test
