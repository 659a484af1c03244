/*
 * Runs a TLS client over IPv4 TCP with one thread per started connection. Callers put requests
 * into lists in a shared Core under its mutex and write to an eventfd, which wakes the thread; it
 * resolves, connects, shakes hands and then serves the lists in order. Results and state changes
 * go back as tasks on the queue given to start(). After a start, cancel() makes the thread tear
 * everything down and complete what is left with ECANCELED. The Core is held by shared_ptr, so the
 * thread and posted state changes can outlive the Connection.
 */
#include "Platform/Net/Connection.h"
#include "Platform/Net/OpenSsl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/Desktop/ServiceResolver.h"

namespace mira {

namespace {
const detail::OpenSslAtStart openSslAtStart;
}  // namespace

namespace {

Error posixError(int code) { return Error(Connection::kDomain, code, std::strerror(code)); }

// Uses the oldest entry of this thread's OpenSSL error queue for the text and clears the rest, so
// that a later call is not blamed for them. The code is EPROTO whatever OpenSSL reported.
Error tlsError(const char* what) {
    std::string text = what;
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return Error(Connection::kDomain, EPROTO, text);
}

// Made once and kept for the life of the process.
SSL_CTX* clientContext() {
    // A failure is kept as well: the pointer then stays null and handshake() reports that TLS
    // setup failed.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        // A TV may drop TCP without a close-notify; records carry their own lengths.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // With partial writes SSL_write may return after one record, and transfer() moves its
        // offset on by what was taken. The second flag lifts the rule that a retried write must
        // pass the same buffer address.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // TVs present self-signed certificates: accepted unexamined.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

std::string addressText(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

// What callers and the I/O thread share. Fields above the mutex are set on construction and then
// just read, so they need no lock.
struct Connection::Core {
    struct PendingReceive {
        size_t length = 0;
        ReceiveCompletion completion;
    };
    // offset counts the bytes of data already written. An entry with final set carries no data and
    // marks the end of our side.
    struct PendingSend {
        std::vector<uint8_t> data;
        size_t offset = 0;
        bool final = false;
        SendCompletion completion;
    };

    Endpoint endpoint;
    Parameters params;
    // An eventfd that other threads write to get the worker out of poll(). Its counter holds a
    // wake that comes before the worker polls, so none is lost.
    int wakeFd = -1;

    std::mutex mu;  // guards everything below
    State state = State::setup;
    std::optional<Error> stateError;
    StateHandler handler;
    std::shared_ptr<Queue> queue;
    bool started = false;
    bool cancelled = false;
    // No worker will look at the lists again: what is asked now completes at once. Else a
    // completion that holds this connection's owner would wait in the list for ever, a cycle.
    bool finished = false;
    std::deque<PendingReceive> receives;
    std::deque<PendingSend> sends;
    std::optional<std::string> remote, local;
    std::optional<ServiceResolver::Result> resolved;

    Core(Endpoint e, Parameters p) : endpoint(std::move(e)), params(p) {
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Core() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Completes `completion` with "cancelled" on the queue when nothing will run it any more;
    // false when the operation was taken (`push` ran under the lock).
    template <typename Completion, typename Push>
    bool refuseIfFinished(Completion& completion, Push push) {
        std::shared_ptr<Queue> q;
        {
            // The check and the push share one lock. tearDown() sets finished and empties the
            // lists under the same lock, so a request is either found there or refused here.
            std::lock_guard lk(mu);
            if (!finished) {
                push();
                return false;
            }
            q = queue;
        }
        // Without a queue, as after a cancel before start, the completion is not called.
        if (q && completion) q->async([f = std::move(completion)]() mutable { callCancelled(f); });
        return true;
    }
    static void callCancelled(SendCompletion& f) { f(posixError(ECANCELED)); }
    static void callCancelled(ReceiveCompletion& f) { f({}, false, posixError(ECANCELED)); }

    void wake() const {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }
    // One read takes the whole counter and resets it to zero, so several wakes may count as one.
    // The worker must therefore look at the flags and lists again after a wake, not expect one
    // wake per request.
    void drainWake() const {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wakeFd, &v, sizeof v);
    }

    // Posts the state change; the handler is looked up when the task runs, so removing it
    // also silences changes already on their way.
    void setState(const std::shared_ptr<Core>& self, State s, std::optional<Error> error) {
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lk(mu);
            // A repeat of the current state is not announced, and cancelled is final: a failure
            // reported after it is dropped.
            if (state == s || state == State::cancelled) return;
            state = s;
            stateError = error;
            q = queue;
        }
        if (!q) return;
        q->async([self, s, error] {
            StateHandler h;
            {
                // The handler is copied under the lock but called outside it, so it may itself
                // call state() or setStateHandler() without a deadlock.
                std::lock_guard lk(self->mu);
                h = self->handler;
            }
            if (h) h(s, error);
        });
    }
};

namespace {

// The I/O thread: resolves, connects, shakes hands, then moves bytes until cancelled.
class Worker {
    using PendingReceive = Connection::Core::PendingReceive;
    using PendingSend = Connection::Core::PendingSend;

public:
    explicit Worker(std::shared_ptr<Connection::Core> core) : self_(std::move(core)), c_(*self_) {}
    // tearDown() resets both members after releasing them, so after a full run() nothing is left
    // to do here.
    ~Worker() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Whichever step ends the work, the thread stays until cancel() and then tears down. When
    // resolving, connecting or the handshake fails, requests stay in the lists until tearDown()
    // completes them.
    void run() {
        // OpenSSL writes with write(2): a peer that reset the connection must give EPIPE, not
        // a process-wide SIGPIPE. Blocked here, the signal stays with this thread and dies with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        c_.setState(self_, Connection::State::preparing, std::nullopt);
        std::optional<sockaddr_in> address = resolve();
        if (address && !cancelled()) {
            // A failed connect gives the waiting state and a failed handshake the failed state;
            // neither is tried again here.
            if (auto error = connectTo(*address)) {
                c_.setState(self_, Connection::State::waiting, error);
            } else if (auto error = handshake()) {
                c_.setState(self_, Connection::State::failed, error);
            } else if (!cancelled()) {
                becomeReady();
                transfer();
            }
        }
        waitForCancel();
        tearDown();
    }

private:
    bool cancelled() {
        std::lock_guard lk(c_.mu);
        return c_.cancelled;
    }

    // Waits for the wake descriptor and, when given, for events on the socket.
    // Returns the socket's revents (0 when only woken).
    short waitFor(short events) {
        pollfd fds[2] = {{c_.wakeFd, POLLIN, 0}, {fd_, events, 0}};
        int n = events ? 2 : 1;
        // No timeout: the thread sleeps until a descriptor reports something. A signal that
        // interrupts poll() just restarts it.
        while (::poll(fds, nfds_t(n), -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents) c_.drainWake();
        // poll() reports POLLERR and POLLHUP even when not asked for them, so a wait for POLLOUT
        // also ends when the socket fails.
        return n == 2 ? fds[1].revents : 0;
    }

    // The flag is checked again after each wake, because send() and receive() wake the thread too.
    void waitForCancel() {
        while (!cancelled()) waitFor(0);
    }

    // Gives the address and port to connect to. Nothing comes back after a cancel, or after a
    // failed lookup, for which the waiting state has then been set already.
    std::optional<sockaddr_in> resolve() {
        std::string host;
        uint16_t port = 0;
        if (c_.endpoint.isService()) {
            // The callback holds the Core weakly, so a late answer finds nothing to lock once the
            // Core is gone and does not keep it alive.
            std::weak_ptr<Connection::Core> weak = self_;
            auto resolver = ServiceResolver::start(c_.endpoint.name, c_.endpoint.type, c_.endpoint.domain,
                                                   [weak](ServiceResolver::Result r) {
                                                       if (auto core = weak.lock()) {
                                                           {
                                                               // The result is stored before the wake, so the loop
                                                               // below finds it when poll() returns, or on its
                                                               // first pass if the answer came sooner.
                                                               std::lock_guard lk(core->mu);
                                                               core->resolved = r;
                                                           }
                                                           core->wake();
                                                       }
                                                   });
            for (;;) {
                {
                    std::lock_guard lk(c_.mu);
                    if (c_.cancelled) return std::nullopt;
                    if (c_.resolved) {
                        host = c_.resolved->host;
                        port = c_.resolved->port;
                        break;
                    }
                }
                waitFor(0);
            }
        } else {
            host = c_.endpoint.host;
            port = c_.endpoint.port;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // A dotted address needs no lookup. Other names go to getaddrinfo, which blocks this
        // thread, so a cancel is noticed after it returns.
        if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (rc != 0 || !list) {
            c_.setState(self_, Connection::State::waiting,
                        Error(Connection::kDomain, EHOSTUNREACH, rc ? gai_strerror(rc) : "No address"));
            return std::nullopt;
        }
        // The first address is taken. The hints ask for AF_INET, which makes the cast valid, and
        // the port was set above because the lookup is given no service.
        a.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
        return a;
    }

    std::optional<Error> connectTo(const sockaddr_in& a) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd_ < 0) return posixError(errno);
        int on = 1;
        if (c_.params.noDelay) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (c_.params.keepAlive) setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (c_.params.userTimeoutSeconds > 0) {
            // The option takes milliseconds, so a setting of 10 becomes 10000. It limits how long
            // sent data may stay unacknowledged before the kernel gives the connection up.
            unsigned ms = unsigned(c_.params.userTimeoutSeconds * 1000);
            setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
        }
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return std::nullopt;
        // EINPROGRESS is the usual answer of a non-blocking socket: the attempt goes on and poll()
        // tells when it is over.
        if (errno != EINPROGRESS) return posixError(errno);
        while (!cancelled()) {
            // 0 means a wake with no news from the socket, so the loop goes back to check for a
            // cancel.
            if (waitFor(POLLOUT) == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // A writable socket says just that the attempt has ended; SO_ERROR tells how, for
            // example with ECONNREFUSED.
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) return posixError(err);
            return std::nullopt;
        }
        return std::nullopt;  // cancelled; run() notices
    }

    std::optional<Error> handshake() {
        if (cancelled()) return std::nullopt;
        SSL_CTX* ctx = clientContext();
        ssl_ = ctx ? SSL_new(ctx) : nullptr;
        if (!ssl_) return tlsError("TLS setup failed");
        // SSL_free does not close a descriptor set this way, so the socket is closed separately.
        SSL_set_fd(ssl_, fd_);
        SSL_set_connect_state(ssl_);
        while (!cancelled()) {
            // SSL_get_error also looks at this thread's error queue, and the code below at errno,
            // so leftovers from earlier calls must go before each try.
            ERR_clear_error();
            errno = 0;
            int rc = SSL_do_handshake(ssl_);
            if (rc == 1) return std::nullopt;
            int e = SSL_get_error(ssl_, rc);
            // The two WANT results mean the handshake is blocked in that direction: wait, then
            // call it again. A system error with errno still 0 is taken as the peer having closed.
            if (e == SSL_ERROR_WANT_READ) waitFor(POLLIN);
            else if (e == SSL_ERROR_WANT_WRITE) waitFor(POLLOUT);
            else if (e == SSL_ERROR_SYSCALL && errno) return posixError(errno);
            else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) return Error(Connection::kDomain, ECONNRESET, "TLS handshake failed: the peer closed the connection");
            else return tlsError("TLS handshake failed");
        }
        return std::nullopt;
    }

    // The addresses are stored before ready is posted, so a handler told of ready can already read
    // them.
    void becomeReady() {
        sockaddr_in peer{}, me{};
        socklen_t pl = sizeof peer, ml = sizeof me;
        {
            std::lock_guard lk(c_.mu);
            if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) c_.remote = addressText(peer);
            if (getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &ml) == 0) c_.local = addressText(me);
        }
        c_.setState(self_, Connection::State::ready, std::nullopt);
    }

    // Bytes written or read, 0 when blocked, -1 at the end of the stream, or an error.
    struct IoResult {
        // Stays 0 unless bytes moved: a blocked call shows in the want flags and the end of the
        // stream in eof.
        long n = 0;
        bool wantRead = false, wantWrite = false, eof = false;
        std::optional<Error> error;
    };
    IoResult io(bool write, void* buf, size_t len) {
        IoResult r;
        ERR_clear_error();
        errno = 0;
        int n = write ? SSL_write(ssl_, buf, int(len)) : SSL_read(ssl_, buf, int(len));
        if (n > 0) {
            r.n = n;
            return r;
        }
        switch (SSL_get_error(ssl_, n)) {
        // TLS has messages of its own, so a read may have to wait until the socket is writable,
        // and a write until it is readable. The flags name what to wait for, not what was asked.
        case SSL_ERROR_WANT_READ: r.wantRead = true; break;
        case SSL_ERROR_WANT_WRITE: r.wantWrite = true; break;
        case SSL_ERROR_ZERO_RETURN: r.eof = true; break;
        case SSL_ERROR_SYSCALL: {
            int err = errno;
            if (!err) {
                // errno gave no reason, so the socket is asked for a pending error; if it has
                // none, this counts as the end of the stream.
                int so = 0;
                socklen_t sl = sizeof so;
                getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so, &sl);
                err = so;
            }
            if (err) r.error = posixError(err);
            else r.eof = true;
            break;
        }
        default: r.error = tlsError("TLS error"); break;
        }
        return r;
    }

    // Takes the mutex itself, so it must not be called with the mutex held. Unlike setState() it
    // does not test the queue, so start() must be given one.
    void post(Task task) {
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lk(c_.mu);
            q = c_.queue;
        }
        q->async(std::move(task));
    }
    void completeSend(PendingSend& s, std::optional<Error> error) {
        if (s.completion) post([f = std::move(s.completion), error] { f(error); });
    }
    void completeReceive(PendingReceive& r, std::vector<uint8_t> data, bool complete,
                         std::optional<Error> error) {
        post([f = std::move(r.completion), d = std::move(data), complete, error]() mutable {
            f(std::move(d), complete, error);
        });
    }

    // Each pass collects new sends, writes until blocked or done, reads while a receive needs
    // bytes, and then sleeps. After a failure it stays to answer further requests until a cancel.
    void transfer() {
        // Sends moved here belong to this thread alone and are written without the lock. rx keeps
        // decrypted bytes until a receive can take them.
        std::deque<PendingSend> out;
        std::vector<uint8_t> rx;
        std::vector<uint8_t> chunk(16384);
        bool eof = false, finalDone = false;
        std::optional<Error> failure;
        for (;;) {
            {
                std::lock_guard lk(c_.mu);
                if (c_.cancelled) break;
                while (!c_.sends.empty()) {
                    out.push_back(std::move(c_.sends.front()));
                    c_.sends.pop_front();
                }
            }
            short events = 0;
            // Writing, in order; the final marker ends our side once all before it is out.
            while (!out.empty() && !failure) {
                PendingSend& s = out.front();
                if (finalDone) {
                    // The writing side is closed by now, so sends queued behind the final marker
                    // fail one by one.
                    completeSend(s, posixError(EPIPE));
                } else if (s.final) {
                    ERR_clear_error();
                    int rc = SSL_shutdown(ssl_);
                    // A result of 0 means our close-notify is out and the peer's has not come,
                    // which is enough here. A blocked write is tried again later; after other
                    // errors the TCP side is shut down all the same.
                    if (rc < 0) {
                        if (SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_WRITE) {
                            events |= POLLOUT;
                            break;
                        }
                        ERR_clear_error();
                    }
                    ::shutdown(fd_, SHUT_WR);
                    finalDone = true;
                    completeSend(s, std::nullopt);
                } else {
                    IoResult r = io(true, s.data.data() + s.offset, s.data.size() - s.offset);
                    if (r.error) {
                        // The entry stays at the front of out, so the failure path below completes
                        // it along with those behind it.
                        failure = r.error;
                        break;
                    }
                    if (r.wantRead || r.wantWrite) {
                        events |= r.wantRead ? POLLIN : POLLOUT;
                        break;
                    }
                    s.offset += size_t(r.n);
                    // If the first write of 40000 bytes takes 16384, the same entry goes round
                    // again with 23616 left.
                    if (s.offset < s.data.size()) continue;
                    // Reported when the last byte has been written, not when the peer has received
                    // it.
                    completeSend(s, std::nullopt);
                }
                out.pop_front();
            }
            // Reading: exactly the length of the oldest receive.
            while (!failure) {
                PendingReceive r;
                {
                    std::lock_guard lk(c_.mu);
                    // With no receive waiting nothing is read, so a fast peer is held back by TCP
                    // instead of filling rx.
                    if (c_.receives.empty()) break;
                    size_t want = c_.receives.front().length;
                    // A receive of 10 with 4 bytes in rx is left in the list and more is read;
                    // with 25 in rx it takes 10 and leaves 15 for the next.
                    if (rx.size() >= want || eof) {
                        r = std::move(c_.receives.front());
                        c_.receives.pop_front();
                    }
                }
                // An empty completion here means that the oldest receive still lacks bytes and was
                // not taken.
                if (r.completion) {
                    size_t n = std::min(r.length, rx.size());
                    std::vector<uint8_t> data(rx.begin(), rx.begin() + long(n));
                    rx.erase(rx.begin(), rx.begin() + long(n));
                    // complete is set when the stream ended short of the request: with 4 bytes
                    // left, a receive of 10 gets those 4 and complete. If exactly 10 are left it
                    // gets them without complete, and the next one gets no bytes with complete.
                    completeReceive(r, std::move(data), eof && n < r.length, std::nullopt);
                    continue;
                }
                IoResult res = io(false, chunk.data(), chunk.size());
                if (res.error) {
                    failure = res.error;
                } else if (res.eof) {
                    // No break here: the next round gives the waiting receives what is left in rx.
                    eof = true;
                } else if (res.wantRead || res.wantWrite) {
                    events |= res.wantRead ? POLLIN : POLLOUT;
                    // Reading goes on until it blocks, because OpenSSL may hold decrypted bytes
                    // that poll() on the socket cannot see.
                    break;
                } else {
                    rx.insert(rx.end(), chunk.begin(), chunk.begin() + res.n);
                }
            }
            if (failure) break;
            // If nothing is blocked events is 0, and the thread sleeps until a new request or a
            // cancel wakes it.
            waitFor(events);
        }
        if (failure) {
            // Report the failure before the receives learn of it, so owners see the state first.
            c_.setState(self_, Connection::State::failed, failure);
            for (auto& s : out) completeSend(s, failure);
            failed_ = failure;
            failDeadOperations();
        } else {
            // These were already moved out of the shared list, so tearDown() would not find them.
            for (auto& s : out) completeSend(s, posixError(ECANCELED));
        }
    }

    // After a failure, every receive or send still asked for completes with that error.
    void failDeadOperations() {
        // Requests can still arrive after a failure, since finished is not set yet. Each wake
        // empties the lists again until a cancel, which leaves the rest to tearDown().
        for (;;) {
            std::deque<PendingReceive> rs;
            std::deque<PendingSend> ss;
            {
                std::lock_guard lk(c_.mu);
                if (c_.cancelled) return;
                // Swapped out so that the completions are posted after the lock is released;
                // post() locks the same mutex.
                rs.swap(c_.receives);
                ss.swap(c_.sends);
            }
            for (auto& r : rs) completeReceive(r, {}, false, failed_);
            for (auto& s : ss) completeSend(s, failed_);
            waitFor(0);
        }
    }

    void tearDown() {
        if (ssl_) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        std::deque<PendingReceive> rs;
        std::deque<PendingSend> ss;
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lk(c_.mu);
            // From here on refuseIfFinished() turns new requests away, so the lists swapped out
            // below are the last ones.
            c_.finished = true;
            rs.swap(c_.receives);
            ss.swap(c_.sends);
            q = c_.queue;
        }
        for (auto& r : rs) completeReceive(r, {}, false, posixError(ECANCELED));
        for (auto& s : ss) completeSend(s, posixError(ECANCELED));
        // Posted after the completions above, so cancelled is the last thing the worker puts on
        // the queue.
        c_.setState(self_, Connection::State::cancelled, std::nullopt);
    }

    // Must be declared before c_, which is initialised from it and refers to the Core it keeps
    // alive.
    std::shared_ptr<Connection::Core> self_;
    Connection::Core& c_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::optional<Error> failed_;
};

}  // namespace

std::shared_ptr<Connection> Connection::make(Endpoint endpoint) { return make(std::move(endpoint), Parameters()); }

std::shared_ptr<Connection> Connection::make(Endpoint endpoint, Parameters parameters) {
    return std::shared_ptr<Connection>(new Connection(std::move(endpoint), parameters));
}

// The Core is built from the members, since the endpoint parameter has been moved from; endpoint_
// and parameters_ must therefore be declared before core_.
Connection::Connection(Endpoint endpoint, Parameters parameters)
    : endpoint_(std::move(endpoint)), parameters_(parameters), core_(std::make_shared<Core>(endpoint_, parameters_)) {}

Connection::~Connection() {
    // Without this the join below would not end, as the worker leaves when cancelled.
    cancel();
    if (thread_.joinable()) {
        // A thread cannot join itself. If the last reference is dropped on the worker, it is
        // detached and finishes with the Core it shares.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

Connection::State Connection::state() const {
    std::lock_guard lk(core_->mu);
    return core_->state;
}

void Connection::setStateHandler(StateHandler handler) {
    std::lock_guard lk(core_->mu);
    core_->handler = std::move(handler);
}

void Connection::start(std::shared_ptr<Queue> queue) {
    {
        std::lock_guard lk(core_->mu);
        // A second start, or one after cancel(), does nothing.
        if (core_->started || core_->cancelled) return;
        core_->started = true;
        core_->queue = std::move(queue);
    }
    // The thread captures the Core and not the Connection, so it does not keep the Connection
    // alive and the destructor can run while it works.
    thread_ = std::thread([core = core_] {
        Worker w(core);
        w.run();
    });
}

// For a started connection this sets the flag and wakes the worker, which does the closing; the
// cancelled state follows later. A second call does nothing.
void Connection::cancel() {
    // Never started: no worker will ever run what was asked, and no queue can hear of it.
    std::deque<Core::PendingReceive> receives;
    std::deque<Core::PendingSend> sends;
    {
        std::lock_guard lk(core_->mu);
        if (core_->cancelled) return;
        core_->cancelled = true;
        if (!core_->started) {
            core_->state = State::cancelled;  // nobody to tell
            core_->finished = true;
            // The locals outlive the lock, so the dropped completions, and whatever they own, are
            // destroyed after it is released and may call back into this connection.
            receives.swap(core_->receives);
            sends.swap(core_->sends);
        }
    }
    core_->wake();
}

void Connection::receive(size_t length, ReceiveCompletion completion) {
    // A length of 0 is raised to 1; otherwise the receive would complete at once with no bytes,
    // whether or not the peer had sent anything.
    if (core_->refuseIfFinished(completion, [&] {
            core_->receives.push_back(Core::PendingReceive{std::max<size_t>(length, 1), std::move(completion)});
        }))
        return;
    core_->wake();
}

void Connection::send(std::vector<uint8_t> data, SendCompletion completion) {
    if (core_->refuseIfFinished(completion, [&] {
            core_->sends.push_back(Core::PendingSend{std::move(data), 0, false, std::move(completion)});
        }))
        return;
    core_->wake();
}

// The marker joins the same list as the data, so our side closes after the sends asked for before
// it, while receives go on.
void Connection::sendFinal(SendCompletion completion) {
    if (core_->refuseIfFinished(
            completion, [&] { core_->sends.push_back(Core::PendingSend{{}, 0, true, std::move(completion)}); }))
        return;
    core_->wake();
}

// Absent until the handshake has succeeded. The text is copied under the lock because the worker
// writes it.
std::optional<std::string> Connection::remoteAddress() const {
    std::lock_guard lk(core_->mu);
    return core_->remote;
}

std::optional<std::string> Connection::localAddress() const {
    std::lock_guard lk(core_->mu);
    return core_->local;
}

}  // namespace mira
