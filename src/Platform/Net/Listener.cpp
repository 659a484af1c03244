/*
 * Accepts TCP connections and serves them all from one thread around an edge-triggered epoll set.
 * Callers on other threads never touch a connection's socket: they put an operation into its Core
 * under the mutex, mark the Core dirty and wake the loop, which takes the work over, makes the
 * system calls and posts completions to the connection's queue. The listener and each accepted
 * connection share ownership of the loop's thread, so connections can outlive the listener, and
 * the last owner to go ends the thread. Cores refer to the loop weakly, since the loop holds them
 * strongly while their sockets are open.
 */
#include "Platform/Net/Listener.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace mira {

namespace {

Error posixError(int code) { return Error(Listener::kDomain, code, std::strerror(code)); }

// Accept errors that concern one arriving connection only (Linux passes pending network errors on).
bool transientAcceptError(int e) {
    // For these acceptAll() simply tries the next connection. An error neither listed here nor
    // counted as exhaustion ends the listener.
    switch (e) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
        return true;
    default:
        return false;
    }
}

// Out of descriptors or memory: accepting resumes after a pause, when some may be free again.
bool exhaustedAcceptError(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

constexpr int acceptPauseMs = 100;
// How often a connection waiting for its peer's acknowledgements looks again.
constexpr int drainPollMs = 10;
// Unread input discarded before closing, at most: enough for a request body, bounded against a flood.
constexpr size_t maxDiscardBytes = 1 << 20;

}  // namespace

// Operations pass through two pairs of queues: callers append to receives and sends under mu, and
// the loop thread moves them to receiving and sending, which it works through without the lock.
// The fd is -1 once the loop has closed the connection.
struct TcpConnection::Core {
    struct PendingReceive {
        size_t maximum = 1;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        enum class Kind { bytes, final, drain };
        std::vector<uint8_t> data;
        // Bytes of data the kernel has already taken; a partial send continues from here.
        size_t offset = 0;
        Kind kind = Kind::bytes;
        SendCompletion completion;
    };

    Core(int fd, std::weak_ptr<Listener::Loop> loop) : fd(fd), loop(std::move(loop)) {}

    // Loop thread only.
    int fd = -1;
    std::deque<PendingReceive> receiving;
    std::deque<PendingSend> sending;
    bool eof = false;
    bool finalDone = false;
    bool draining = false;  // waits for the peer's acknowledgements: looked at again every few ms

    // Weak because the loop's connections map owns this Core; a strong pointer back would form a
    // cycle.
    const std::weak_ptr<Listener::Loop> loop;

    std::mutex mu;  // guards everything below
    std::shared_ptr<Queue> queue;
    bool cancelRequested = false;
    bool closed = false;
    std::optional<Error> failure;  // why it closed, when not cancelled
    std::deque<PendingReceive> receives;
    std::deque<PendingSend> sends;

    void markDirty(const std::shared_ptr<Core>& self);
    // Queues a send, a final marker or a drain; after closing, it completes at once with the reason.
    void enqueue(const std::shared_ptr<Core>& self, PendingSend send);
    // After closing, an operation completes at once with the reason.
    void refuse(std::unique_lock<std::mutex>& lk, std::function<void(Error)> complete) {
        // A cancelled close leaves failure empty, so the reason is then ECANCELED.
        Error why = failure.value_or(posixError(ECANCELED));
        std::shared_ptr<Queue> q = queue;
        // Unlocked before posting, so the queue's own locking never nests inside mu. Without a
        // queue the completion is dropped uncalled.
        lk.unlock();
        if (q) q->async([complete = std::move(complete), why] { complete(why); });
    }
};

// Shared by the Listener, the loop and the tasks posted to the queue, so a state report can still
// run after the Listener is destroyed.
struct Listener::Core {
    int fd = -1;
    uint16_t port = 0;
    std::weak_ptr<Loop> loop;

    std::mutex mu;  // guards everything below
    State state = State::setup;
    StateHandler stateHandler;
    NewConnectionHandler connectionHandler;
    std::shared_ptr<Queue> queue;
    bool started = false;
    bool cancelRequested = false;

    // Covers the paths where nobody closed the socket explicitly, such as a failure in make()
    // after the socket was created.
    ~Core() {
        if (fd >= 0) ::close(fd);
    }

    // Posts the change; the handler is looked up when the task runs.
    void setState(const std::shared_ptr<Core>& self, State s, std::optional<Error> error) {
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lk(mu);
            // Repeated states are not reported, and cancelled is final: a ready or failed that
            // comes after it is dropped.
            if (state == s || state == State::cancelled) return;
            state = s;
            q = queue;
        }
        if (!q) return;
        q->async([self, s, error] {
            StateHandler h;
            {
                std::lock_guard lk(self->mu);
                h = self->stateHandler;
            }
            if (h) h(s, error);
        });
    }
};

// The epoll loop and its bookkeeping. Other threads may only set the flags and the dirty list
// under mu and then wake it; sockets, the connections map and the draining count belong to the
// loop thread.
struct Listener::Loop : std::enable_shared_from_this<Loop> {
    using ConnCore = TcpConnection::Core;

    int epfd = -1;
    int wakeFd = -1;

    // Weak so that the loop does not keep its own thread owner alive; otherwise the last listener
    // or connection going away would never end the thread.
    std::weak_ptr<LoopThread> owner;  // set before the thread starts

    std::mutex mu;  // guards the three below
    std::vector<std::shared_ptr<ConnCore>> dirty;
    bool listenerDirty = false;
    bool leaving = false;  // the listener and every connection are gone

    // Loop thread only.
    std::shared_ptr<Listener::Core> listener;  // until the listening socket is closed
    // Keyed by descriptor. close() removes the entry before accept4() can hand out the same number
    // again, as both run on this thread.
    std::unordered_map<int, std::shared_ptr<ConnCore>> connections;
    bool acceptPaused = false;
    int drainingCount = 0;  // connections whose draining flag is set
    // One buffer serves every connection, for reads and for discarding input, because only the
    // loop thread uses it.
    std::vector<uint8_t> scratch = std::vector<uint8_t>(64 * 1024);

    ~Loop() {
        if (epfd >= 0) ::close(epfd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Runs under core->mu, before the thread exists. On failure the descriptors opened so far are
    // closed by the destructor.
    std::optional<Error> open(const std::shared_ptr<Listener::Core>& core) {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        if (epfd < 0) return posixError(errno);
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) return posixError(errno);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = wakeFd;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &wake) < 0) return posixError(errno);
        epoll_event accept{};
        // Edge-triggered, so a backlog that cannot be accepted for lack of descriptors does not
        // wake the loop over and over. Connections that arrived between listen() and this
        // registration are still reported once.
        accept.events = EPOLLIN | EPOLLET;
        accept.data.fd = core->fd;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, core->fd, &accept) < 0) return posixError(errno);
        listener = core;
        return std::nullopt;
    }

    // The eventfd adds up its writes, so several wakes before the loop gets to run end in a single
    // read.
    void wake() const {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    void markDirty(std::shared_ptr<ConnCore> c) {
        {
            std::lock_guard lk(mu);
            dirty.push_back(std::move(c));
        }
        // The wake must follow the push: the other way round the loop could wake, find nothing and
        // sleep again with the work still waiting.
        wake();
    }
    void markListenerDirty() {
        {
            std::lock_guard lk(mu);
            listenerDirty = true;
        }
        wake();
    }

    void leave() {
        {
            std::lock_guard lk(mu);
            leaving = true;
        }
        wake();
    }

    // Each turn first takes over the work of other threads, then waits for events, then does what
    // needs polling. A wake that arrives after the swap leaves the eventfd readable, so the wait
    // below returns at once and the next turn picks the work up.
    void run() {
        epoll_event events[64];
        for (;;) {
            std::vector<std::shared_ptr<ConnCore>> work;
            bool checkListener = false;
            bool left = false;
            {
                std::lock_guard lk(mu);
                // Swapped out so that callers can go on marking connections while these are served
                // without the lock.
                work.swap(dirty);
                checkListener = listenerDirty;
                listenerDirty = false;
                left = leaving;
            }
            if (left) {
                // Nobody holds the listener or a connection any more: close what is left.
                if (listener) stopListening();
                while (!connections.empty()) {
                    // A copy, because close() erases the map entry that a reference would point
                    // into.
                    auto c = connections.begin()->second;
                    close(c, posixError(ECANCELED), true);
                }
                return;
            }
            if (checkListener) closeListenerIfCancelled();
            for (auto& c : work) service(c);
            // Drops the references now, so that finished Cores are not kept alive through a long
            // wait.
            work.clear();
            // Nobody can add work any more: no listening socket and no open connection.
            if (!listener && connections.empty()) return;

            int timeout = acceptPaused ? acceptPauseMs : -1;
            // The shorter wait wins: paused accepting alone gives 100 ms, a draining connection 10
            // ms, neither waits without limit.
            if (drainingCount > 0) timeout = timeout < 0 ? drainPollMs : std::min(timeout, drainPollMs);
            int n = epoll_wait(epfd, events, 64, timeout);
            if (n < 0 && errno != EINTR) return;  // the epoll descriptor itself broke
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wakeFd) {
                    uint64_t v;
                    [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
                } else if (listener && fd == listener->fd) {
                    acceptAll();
                } else if (auto it = connections.find(fd); it != connections.end()) {
                    // Copied for the same reason as above: serving may close the connection and
                    // erase its entry.
                    auto c = it->second;
                    service(c);
                }
            }
            // Connections already waiting in the backlog raise no new edge, so after a pause
            // accepting has to be tried again without an event.
            if (acceptPaused && listener) acceptAll();
            if (drainingCount > 0) {
                // Collected first, because service() can close a connection, and erasing from the
                // map would break the iteration.
                std::vector<std::shared_ptr<ConnCore>> waiting;
                for (auto& [fd, c] : connections)
                    if (c->draining) waiting.push_back(c);
                for (auto& c : waiting) service(c);
            }
        }
    }

    void closeListenerIfCancelled() {
        // The listening socket may already be gone after a failed accept.
        if (!listener) return;
        {
            std::lock_guard lk(listener->mu);
            if (!listener->cancelRequested) return;
        }
        stopListening();
    }

    void stopListening() {
        epoll_ctl(epfd, EPOLL_CTL_DEL, listener->fd, nullptr);
        {
            // cancel() reads and closes fd under the same mutex, so the close and the reset to -1
            // must appear to it as one step.
            std::lock_guard lk(listener->mu);
            ::close(listener->fd);
            listener->fd = -1;
        }
        listener.reset();
        acceptPaused = false;
    }

    void acceptAll() {
        acceptPaused = false;
        // With edge triggering the backlog must be emptied until EAGAIN; a connection left in it
        // would wait until another one arrives.
        while (listener) {
            int c = ::accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) return;
                if (transientAcceptError(e)) continue;
                if (exhaustedAcceptError(e)) {
                    acceptPaused = true;
                    return;
                }
                // Keeps the Core for the report below, since stopListening() lets go of the
                // listener.
                auto core = listener;
                stopListening();
                core->setState(core, State::failed, posixError(e));
                return;
            }
            adopt(c);
        }
    }

    void adopt(int fd) {
        // The new connection becomes a further owner of the thread. If the last owner has gone,
        // the loop is about to leave and must not take on anything new.
        auto thread = owner.lock();
        if (!thread) {  // the listener and its connections are going
            ::close(fd);
            return;
        }
        // Small heads and tails of responses go out at once instead of waiting for an ACK.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A peer that vanished (power cut) while we wait for its request is noticed in about two
        // minutes instead of never; a live peer that merely stops reading answers the probes.
        int idle = 60, interval = 10, count = 6;
        // 60 idle seconds plus 6 probes 10 seconds apart make 120 seconds.
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        int buffer = TcpConnection::sendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        epoll_event ev{};
        // Both directions are registered once for good. An edge that arrives while nothing is
        // queued is lost without harm, because every new operation marks the connection dirty and
        // service() then tries the socket itself.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
            ::close(fd);
            return;
        }
        auto core = std::make_shared<ConnCore>(fd, weak_from_this());
        connections[fd] = core;
        std::shared_ptr<TcpConnection> connection(new TcpConnection(core, std::move(thread)));
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lk(listener->mu);
            q = listener->queue;
        }
        // Handed over by move: the loop thread keeps no reference that could end up destroying it here.
        q->async([l = listener, connection = std::move(connection)]() mutable {
            NewConnectionHandler h;
            {
                std::lock_guard lk(l->mu);
                // If the listener was cancelled meanwhile, or has no handler, the connection is
                // destroyed with this task, and its destructor cancels it.
                if (!l->cancelRequested) h = l->connectionHandler;
            }
            if (h) h(std::move(connection));
        });
    }

    // Moves a connection as far as the socket allows, after an event, a dirty mark or a drain
    // poll. It may be called at any time, even with nothing to do.
    void service(const std::shared_ptr<ConnCore>& c) {
        // A connection can be marked again before the loop has closed it, so a closed one may
        // still turn up in the work list.
        if (c->fd < 0) return;  // already closed
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lk(c->mu);
            if (!c->cancelRequested) {
                // Input and operations stay where they are until start() sets the queue and marks
                // the connection dirty.
                if (!c->queue) return;  // not started: nowhere to report to yet
                q = c->queue;
                for (auto& r : c->receives) c->receiving.push_back(std::move(r));
                for (auto& s : c->sends) c->sending.push_back(std::move(s));
                c->receives.clear();
                c->sends.clear();
            }
        }
        // Here q is null only after a cancel, as an unstarted connection has already returned.
        // Operations still queued then end with ECANCELED.
        if (!q) {
            close(c, posixError(ECANCELED), true);
            return;
        }
        std::vector<Task> done;
        // A failed write skips reading, and close() then completes the pending receives with the
        // same error.
        std::optional<Error> failure = write(*c, done);
        if (!failure) failure = read(*c, done);
        // Posted before close() adds its failures, so completions reach the queue in the order the
        // operations were made.
        for (auto& t : done) q->async(std::move(t));
        if (failure) close(c, *failure, false);
    }

    void setDraining(ConnCore& c, bool on) {
        // Counts only real changes of the flag, so repeated polls of one connection leave
        // drainingCount right.
        if (c.draining != on) drainingCount += on ? 1 : -1;
        c.draining = on;
    }

    // Works through sending strictly in order and stops at the first item that cannot finish yet;
    // everything behind it waits. An item's completion is collected once it is done, with an error
    // only if it came after the final marker.
    std::optional<Error> write(ConnCore& c, std::vector<Task>& done) {
        while (!c.sending.empty()) {
            auto& s = c.sending.front();
            std::optional<Error> result;
            if (c.finalDone) {
                // Our side of the stream has ended, so whatever follows the final marker completes
                // with EPIPE without touching the socket.
                result = posixError(EPIPE);
            } else if (s.kind == ConnCore::PendingSend::Kind::drain) {
                int unsent = 0;
                // SIOCOUTQ counts bytes the peer has not acknowledged yet. epoll reports no event
                // for their reaching zero, hence the polling through the draining flag.
                if (::ioctl(c.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
                    setDraining(c, true);
                    return std::nullopt;
                }
                setDraining(c, false);
            } else if (s.kind == ConnCore::PendingSend::Kind::final) {
                ::shutdown(c.fd, SHUT_WR);
                c.finalDone = true;
            } else {
                ssize_t n = ::send(c.fd, s.data.data() + s.offset, s.data.size() - s.offset, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
                    return posixError(errno);
                }
                s.offset += size_t(n);
                // Of 100000 bytes the kernel may take 60000; the next round sends from offset
                // 60000, until all is taken or the socket buffer is full.
                if (s.offset < s.data.size()) continue;
            }
            if (s.completion) done.push_back([f = std::move(s.completion), result] { f(result); });
            c.sending.pop_front();
        }
        return std::nullopt;
    }

    // Gives each receive the result of one successful recv(), so it may complete with fewer bytes
    // than its maximum. Without a pending receive nothing is read, and the data stays in the
    // kernel, which slows the sender down.
    std::optional<Error> read(ConnCore& c, std::vector<Task>& done) {
        while (!c.receiving.empty()) {
            auto& r = c.receiving.front();
            std::vector<uint8_t> data;
            if (!c.eof) {
                // The scratch size caps a single receive: a maximum of 100000 yields at most 65536
                // bytes.
                ssize_t n = ::recv(c.fd, scratch.data(), std::min(r.maximum, scratch.size()), 0);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
                    return posixError(errno);
                }
                // The receive that meets the end completes with no data and isComplete set; later
                // ones do the same without calling recv() again.
                if (n == 0) c.eof = true;
                data.assign(scratch.begin(), scratch.begin() + n);
            }
            done.push_back([f = std::move(r.completion), d = std::move(data), eof = c.eof]() mutable {
                f(std::move(d), eof, std::nullopt);
            });
            c.receiving.pop_front();
        }
        return std::nullopt;
    }

    // The single place where a connection's socket is closed. Unfinished operations complete with
    // the given reason; only a failure is stored for operations that come later, a cancel is not.
    void close(const std::shared_ptr<ConnCore>& c, const Error& why, bool cancelled) {
        int fd = c->fd;
        if (cancelled && !c->eof) {
            // Closing with unread input would reset the stream and cut off what is still on its way.
            size_t discarded = 0;
            ssize_t n;
            while (discarded < maxDiscardBytes && (n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT)) > 0)
                discarded += size_t(n);
        }
        epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(fd);
        setDraining(*c, false);
        c->fd = -1;
        // Moved out so that completions are destroyed after mu is released: one may hold the last
        // reference to its connection, whose destructor locks mu again.
        std::deque<ConnCore::PendingReceive> receives;
        std::deque<ConnCore::PendingSend> sends;
        std::shared_ptr<Queue> q;
        {
            std::lock_guard lk(c->mu);
            c->closed = true;
            if (!cancelled) c->failure = why;
            // What the loop had already taken over is older than what still waits in the shared
            // queues, so it goes first.
            receives.swap(c->receiving);
            sends.swap(c->sending);
            for (auto& r : c->receives) receives.push_back(std::move(r));
            for (auto& s : c->sends) sends.push_back(std::move(s));
            c->receives.clear();
            c->sends.clear();
            q = c->queue;
        }
        if (!q) return;  // never started: the completions are dropped here, outside every lock
        for (auto& r : receives)
            q->async([f = std::move(r.completion), why] { f({}, false, why); });
        for (auto& s : sends)
            if (s.completion) q->async([f = std::move(s.completion), why] { f(why); });
    }
};

// The loop's thread, owned by the listener and by every connection it accepted.
struct Listener::LoopThread {
    std::shared_ptr<Loop> loop;
    std::thread thread;

    ~LoopThread() {
        loop->leave();
        // Not joinable when the thread could not be started.
        if (!thread.joinable()) return;
        // The loop thread drops a connection itself when a closed queue refuses its hand-over;
        // it cannot wait for itself, and it returns on its next turn.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();  // the loop never blocks but in epoll_wait, which leave() ends
    }
};

void TcpConnection::Core::markDirty(const std::shared_ptr<Core>& self) {
    // The loop outlives every connection that is still open; a closed one is never marked.
    if (auto l = loop.lock()) l->markDirty(self);
}

// Listener

Result<std::shared_ptr<Listener>> Listener::make(const std::string& address) {
    auto fail = [](int code) { return Result<std::shared_ptr<Listener>>(posixError(code)); };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(errno);
    auto core = std::make_shared<Core>();
    // From here on the Core owns the socket, so the error returns below need no close of their
    // own.
    core->fd = fd;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return fail(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Takes a dotted IPv4 address only; a host name is not looked up and gives EADDRNOTAVAIL.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return fail(EADDRNOTAVAIL);
    // Port 0 lets the kernel choose a free one, which getsockname() reads back below.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return fail(errno);
    // Connections may arrive from now on; they wait in the kernel's backlog until start() runs the
    // loop.
    if (::listen(fd, SOMAXCONN) < 0) return fail(errno);
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) core->port = ntohs(a.sin_port);
    return std::shared_ptr<Listener>(new Listener(std::move(core)));
}

Listener::Listener(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Accepted connections live on, as each of them also holds the loop's thread.
Listener::~Listener() { cancel(); }

void Listener::setStateHandler(StateHandler handler) {
    std::lock_guard lk(core_->mu);
    // Reports already on the queue use the new handler too, since they look it up when they run.
    core_->stateHandler = std::move(handler);
}

void Listener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lk(core_->mu);
    core_->connectionHandler = std::move(handler);
}

void Listener::start(std::shared_ptr<Queue> queue) {
    auto loop = std::make_shared<Loop>();
    std::optional<Error> error;
    {
        std::lock_guard lk(core_->mu);
        // Only the first call has an effect, and none after cancel().
        if (core_->started || core_->cancelRequested) return;
        core_->started = true;
        core_->queue = std::move(queue);
        error = loop->open(core_);
        // Set only on success: cancel() decides by it whether the loop or cancel() itself closes
        // the socket.
        if (!error) core_->loop = loop;
    }
    if (error) {
        loop->listener.reset();
        core_->setState(core_, State::failed, error);
        return;
    }
    // Ready goes on the queue before the thread can post any new connection.
    core_->setState(core_, State::ready, std::nullopt);
    auto owner = std::make_shared<LoopThread>();
    owner->loop = loop;
    // Must be set before the thread runs, because adopt() turns connections away when it finds no
    // owner.
    loop->owner = owner;
    thread_ = owner;
    try {
        owner->thread = std::thread([loop] { loop->run(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lk(core_->mu);
            core_->loop.reset();  // cancel() closes the socket itself now
        }
        // The LoopThread stays in thread_ and keeps the loop, which must not go on holding the
        // Core.
        loop->listener.reset();
        core_->setState(core_, State::failed, posixError(e.code().value()));
    }
}

void Listener::cancel() {
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lk(core_->mu);
        if (core_->cancelRequested) return;
        core_->cancelRequested = true;
        // A running loop may be using the descriptor, and a number closed here could already
        // belong to something else. So the loop closes the socket itself, possibly after cancelled
        // has been reported.
        loop = core_->loop.lock();
        if (!loop) {
            // Never started (or the thread could not run): nobody else holds the socket.
            if (core_->fd >= 0) ::close(core_->fd);
            core_->fd = -1;
        }
    }
    if (loop) loop->markListenerDirty();
    core_->setState(core_, State::cancelled, std::nullopt);
}

Listener::State Listener::state() const {
    std::lock_guard lk(core_->mu);
    return core_->state;
}

// Needs no lock: the port is written in make(), before the Core is shared.
uint16_t Listener::port() const { return core_->port; }

// TcpConnection

TcpConnection::TcpConnection(std::shared_ptr<Core> core, std::shared_ptr<Listener::LoopThread> thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

// Does not close the socket here; the loop does so on its next turn and keeps the Core until then.
TcpConnection::~TcpConnection() { cancel(); }

void TcpConnection::start(std::shared_ptr<Queue> queue) {
    {
        std::lock_guard lk(core_->mu);
        // The first queue stays, and a connection cancelled and closed before its start never gets
        // one.
        if (core_->queue || core_->closed) return;
        core_->queue = std::move(queue);
    }
    // Operations queued before the start are served now, and input whose event came too early is
    // read.
    core_->markDirty(core_);
}

void TcpConnection::cancel() {
    {
        std::lock_guard lk(core_->mu);
        if (core_->closed || core_->cancelRequested) return;
        core_->cancelRequested = true;
    }
    core_->markDirty(core_);
}

void TcpConnection::receive(size_t maximum, ReceiveCompletion completion) {
    std::unique_lock lk(core_->mu);
    if (core_->closed) {
        // Adapts the receive completion to the error-only form refuse() calls, with empty data and
        // isComplete false.
        core_->refuse(lk, [f = std::move(completion)](Error why) { f({}, false, why); });
        return;
    }
    // A maximum of 0 becomes 1, because a zero-length recv() returns 0, which read() would take
    // for the end of the stream.
    core_->receives.push_back(Core::PendingReceive{std::max<size_t>(maximum, 1), std::move(completion)});
    lk.unlock();
    core_->markDirty(core_);
}

void TcpConnection::Core::enqueue(const std::shared_ptr<Core>& self, PendingSend send) {
    std::unique_lock lk(mu);
    if (closed) {
        // The completion is optional; without one there is nobody to tell and the send is dropped.
        if (send.completion) refuse(lk, std::move(send.completion));
        return;
    }
    sends.push_back(std::move(send));
    // Released first, so the woken loop thread does not run straight into a held mutex.
    lk.unlock();
    markDirty(self);
}

void TcpConnection::send(std::vector<uint8_t> data, SendCompletion completion) {
    core_->enqueue(core_, {std::move(data), 0, Core::PendingSend::Kind::bytes, std::move(completion)});
}

void TcpConnection::sendFinal(SendCompletion completion) {
    core_->enqueue(core_, {{}, 0, Core::PendingSend::Kind::final, std::move(completion)});
}

void TcpConnection::drain(SendCompletion completion) {
    // Takes its place in the send order, so it covers everything queued before it and holds back
    // what is queued after.
    core_->enqueue(core_, {{}, 0, Core::PendingSend::Kind::drain, std::move(completion)});
}

}  // namespace mira
