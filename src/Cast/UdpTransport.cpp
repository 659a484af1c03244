#include "Cast/UdpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "Platform/Log.h"

namespace mira {

namespace {
constexpr int kSendBuffer = 4 * 1024 * 1024;
constexpr int kTypeOfService = 0x88;  // DSCP AF41
constexpr int kSendRetries = 50;
constexpr auto kRetryPause = std::chrono::microseconds(200);

std::string errnoText(int err) {
    const char* name = strerrorname_np(err);
    return std::string(name ? name : std::to_string(err)) + " (" + std::strerror(err) + ")";
}
}  // namespace

struct UdpTransport::Shared {
    int fd = -1;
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
        pthread_setname_np(pthread_self(), "udp.receive");
        uint8_t buffer[2048];
        std::vector<Handler> snapshot;
        while (running.load()) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);  // 200 ms time-out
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
        ::close(fd);
        std::lock_guard lk(closedMu);
        closed = true;
        closedCv.notify_all();
    }
};

UdpTransport::UdpTransport(const std::string& host, uint16_t port) : shared_(std::make_shared<Shared>()) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error(kDomain, socketFailed, "socket() failed");

    // Option failures are not fatal: the stream still works, only less well.
    int size = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &len) == 0) {
        granted /= 2;  // the system reports twice what it counts as payload
        static std::once_flag logged;
        if (granted < kSendBuffer)
            std::call_once(logged, [granted] {
                Log::info("UDP send buffer capped by the system at " + std::to_string(granted) + " bytes (asked " +
                          std::to_string(kSendBuffer) + "); raise net.core.wmem_max for smoother bursts");
            });
    }
    shared_->sendBuffer = granted;
    int tos = kTypeOfService;
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    timeval timeout{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        throw Error(kDomain, badAddress, "Bad receiver address " + host);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        throw Error(kDomain, connectFailed, "connect() failed: " + errnoText(err));
    }
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) shared_->localPort = ntohs(local.sin_port);
    shared_->fd = fd;

    // The thread touches only the shared state; the transport joins it when it goes.
    try {
        receiver_ = std::thread([s = shared_] { s->receiveLoop(); });
    } catch (const std::system_error&) {
        ::close(fd);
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
            if (::send(s.fd, datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) {
                result = 0;
                break;
            }
            result = errno;
            if (result != ENOBUFS && result != EAGAIN && result != EWOULDBLOCK) break;
            if (attempt < kSendRetries) std::this_thread::sleep_for(kRetryPause);
        }
    }
    s.writers.fetch_sub(1);
    return result;
}

int UdpTransport::sendMany(std::span<const std::span<const uint8_t>> datagrams) {
    constexpr size_t kBatch = 64;
    constexpr size_t kMaxSegments = 40;  // one segmented message stays under 64 KiB
    Shared& s = *shared_;
    s.writers.fetch_add(1);
    int result = EBADF;
    if (s.running.load()) {
        result = 0;
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        size_t runs[kBatch];  // datagrams in each message
        alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint16_t))];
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
                iov[n] = {const_cast<uint8_t*>(first.data()), bytes};
                msgs[n] = {};
                msgs[n].msg_hdr.msg_iov = &iov[n];
                msgs[n].msg_hdr.msg_iovlen = 1;
                if (run > 1) {
                    msgs[n].msg_hdr.msg_control = control[n];
                    msgs[n].msg_hdr.msg_controllen = sizeof control[n];
                    cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    uint16_t size = uint16_t(first.size());
                    std::memcpy(CMSG_DATA(c), &size, sizeof size);
                }
                runs[n] = run;
                at += run;
            }
            int sent = ::sendmmsg(s.fd, msgs, unsigned(n), MSG_DONTWAIT);
            if (sent > 0) {
                for (int i = 0; i < sent; ++i) next += runs[i];
                retries = 0;
                continue;
            }
            int err = errno;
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
