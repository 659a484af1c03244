#include "Cast/Rtp/UdpTransport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Net/UdpSocket.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/ThreadName.h"

namespace mira {

namespace {
constexpr int kSendBuffer = 4 * 1024 * 1024;
constexpr int kTypeOfService = 0x88;  // DSCP AF41
constexpr int kSendRetries = 50;
constexpr auto kRetryPause = std::chrono::microseconds(200);
}  // namespace

struct UdpTransport::Shared {
    explicit Shared(UdpSocket socket) : socket(std::move(socket)) {}
    UdpSocket socket;
    std::atomic<bool> running{true};
    // Sends under way. close() waits for none before the descriptor goes, so a send never
    // reaches a descriptor number that the system has handed to someone else.
    std::atomic<int> writers{0};
    std::atomic<bool> segmentation{true};  // off once the system refuses segmented sends
    std::mutex lock;  // guards handlers
    std::vector<Handler> handlers;
    mutable std::mutex closedMu;
    mutable std::condition_variable closedCv;
    bool closed = false;
    int sendBuffer = 0;
    uint16_t localPort = 0;

    void receiveLoop() {
        nameThisThread("udp.receive");
        uint8_t buffer[2048];
        std::vector<Handler> snapshot;
        while (running.load()) {
            long n = socket.receive(buffer);  // 200 ms time-out
            if (n <= 0 || !running.load()) continue;
            {
                std::lock_guard lk(lock);
                snapshot = handlers;
            }
            std::span<const uint8_t> datagram(buffer, size_t(n));
            for (auto& h : snapshot) h(datagram);
            snapshot.clear();
        }
        // This thread was the last reader; once no send is under way the descriptor can go.
        while (writers.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        socket.close();
        std::lock_guard lk(closedMu);
        closed = true;
        closedCv.notify_all();
    }
};

namespace {
// Option failures are not fatal: the stream still works, only less well.
UdpSocket connectedSocket(const std::string& host, uint16_t port, int& granted) {
    auto socket = UdpSocket::open();
    if (!socket) throw Error(UdpTransport::kDomain, UdpTransport::socketFailed, "socket() failed");
    granted = socket->setSendBuffer(kSendBuffer);
    static std::once_flag logged;
    if (granted > 0 && granted < kSendBuffer)
        std::call_once(logged, [granted] {
            Log::info("UDP send buffer capped by the system at " + std::to_string(granted) + " bytes (asked " +
                      std::to_string(kSendBuffer) + "); raise net.core.wmem_max for smoother bursts");
        });
    socket->setTypeOfService(kTypeOfService);
    socket->setReceiveTimeout(0.2);
    if (auto connected = socket->connect(host, port); !connected) {
        const Error& e = connected.error();
        throw Error(UdpTransport::kDomain, e.code == UdpSocket::badAddress ? UdpTransport::badAddress
                                                                             : UdpTransport::connectFailed,
                    e.message());
    }
    return std::move(*socket);
}
}  // namespace

UdpTransport::UdpTransport(const std::string& host, uint16_t port) {
    int granted = 0;
    UdpSocket socket = connectedSocket(host, port, granted);
    const uint16_t local = socket.localPort();
    shared_ = std::make_shared<Shared>(std::move(socket));
    shared_->sendBuffer = granted;
    shared_->localPort = local;

    // The thread touches only the shared state; the transport joins it when it goes.
    try {
        receiver_ = std::thread([s = shared_] { s->receiveLoop(); });
    } catch (const std::system_error&) {
        shared_->socket.close();
        throw Error(kDomain, socketFailed, "socket() failed");
    }
}

UdpTransport::~UdpTransport() {
    close();
    // The loop notices within its 200 ms receive time-out. A handler may drop the last reference
    // on the receive thread itself, which cannot wait for itself.
    if (receiver_.get_id() == std::this_thread::get_id())
        receiver_.detach();
    else
        receiver_.join();
}

void UdpTransport::addHandler(Handler handler) {
    std::lock_guard lk(shared_->lock);
    if (shared_->running.load()) shared_->handlers.push_back(std::move(handler));
}

int UdpTransport::send(std::span<const uint8_t> datagram) {
    Shared& s = *shared_;
    s.writers.fetch_add(1);
    int result = EBADF;
    if (s.running.load()) {
        result = 0;
        for (int attempt = 0; attempt <= kSendRetries; ++attempt) {
            result = s.socket.send(datagram);
            if (result == 0) break;
            if (result != ENOBUFS && result != EAGAIN && result != EWOULDBLOCK) break;
            if (attempt < kSendRetries) std::this_thread::sleep_for(kRetryPause);
        }
    }
    s.writers.fetch_sub(1);
    return result;
}

int UdpTransport::sendMany(std::span<const std::span<const uint8_t>> datagrams) {
    constexpr size_t kBatch = UdpSocket::kMaxMessages;
    constexpr size_t kMaxSegments = 40;  // one segmented message stays under 64 KiB
    Shared& s = *shared_;
    s.writers.fetch_add(1);
    int result = EBADF;
    if (s.running.load()) {
        result = 0;
        UdpSocket::Message msgs[kBatch];
        size_t runs[kBatch];  // datagrams in each message
        size_t next = 0;
        int retries = 0;  // for the message at `next`
        while (next < datagrams.size()) {
            const bool segment = s.segmentation.load();
            size_t n = 0;
            for (size_t at = next; at < datagrams.size() && n < kBatch; ++n) {
                // Equal datagrams lying back to back in memory (a frame's packets) go as one
                // message that the system cuts into datagrams: one pass through the stack for many.
                size_t run = 1;
                const auto first = datagrams[at];
                if (segment)
                    while (at + run < datagrams.size() && run < kMaxSegments &&
                           datagrams[at + run - 1].size() == first.size() &&
                           datagrams[at + run].data() == datagrams[at + run - 1].data() + first.size() &&
                           datagrams[at + run].size() <= first.size())
                        ++run;
                size_t bytes = size_t(datagrams[at + run - 1].data() + datagrams[at + run - 1].size() - first.data());
                msgs[n] = {{first.data(), bytes}, run > 1 ? uint16_t(first.size()) : uint16_t(0)};
                runs[n] = run;
                at += run;
            }
            int sent = s.socket.sendMessages({msgs, n});
            if (sent > 0) {
                for (int i = 0; i < sent; ++i) next += runs[i];
                retries = 0;
                continue;
            }
            int err = -sent;
            result = err;
            if (runs[0] > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
                // No segmentation offload on this path: send datagrams one by one from now on.
                s.segmentation = false;
                continue;
            }
            if ((err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK) && retries < kSendRetries) {
                ++retries;
                std::this_thread::sleep_for(kRetryPause);
                continue;
            }
            // Given up on this message; the rest still go.
            next += runs[0];
            retries = 0;
        }
    }
    s.writers.fetch_sub(1);
    return result;
}

void UdpTransport::close() {
    Shared& s = *shared_;
    if (!s.running.exchange(false)) return;
    std::vector<Handler> dropped;
    {
        std::lock_guard lk(s.lock);
        dropped.swap(s.handlers);
    }
    // Handlers are released here, outside the lock.
}

bool UdpTransport::isOpen() const { return shared_->running.load(); }
int UdpTransport::sendBufferBytes() const { return shared_->sendBuffer; }
uint16_t UdpTransport::localPort() const { return shared_->localPort; }

bool UdpTransport::waitUntilClosed(double seconds) const {
    std::unique_lock lk(shared_->closedMu);
    return shared_->closedCv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return shared_->closed; });
}

}  // namespace mira
