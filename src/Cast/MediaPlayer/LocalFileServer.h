#pragma once
// The small HTTP/1.1 server through which the TV's media player fetches a file of this computer:
// one file, or a folder of HLS output, plus extra files (subtitles), all under one random path
// token so that nothing else can be fetched. GET and HEAD, single byte ranges, one response per
// connection. Everything runs on its queue "file.server", made by the scheduler it is given, on
// whose clock the deadlines run.
//
// Any host of the network can connect, so nobody may hold the server: it listens only on the
// address through which the TV is reached, a request head must arrive within a few seconds, a
// response that makes no progress for a long while is dropped, and the connections open at once
// are capped (a new one pushes out the oldest that has not sent its request yet).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Error.h"

namespace mira {

class Listener;
class TcpConnection;

class LocalFileServer : public std::enable_shared_from_this<LocalFileServer> {
public:
    // Bodies longer than this are reported to onDelivered.
    static constexpr int64_t deliveryReportAbove = 400000;
    static constexpr size_t chunkBytes = 524288;

    struct Limits {
        double headSeconds = 8;        // from the connection to the end of its request head
        double idleSeconds = 600;      // a response whose peer takes nothing (a TV paused this long)
        size_t connections = 32;       // open at once; a TV uses a handful
    };

    using Ready = std::function<void(std::variant<uint16_t, Error> portOrError)>;

    // Serves one file under any name after the token. Fails with the file system's error when the
    // file cannot be examined (missing, no permission). A link chosen as the file is followed here,
    // once; what is served later is that file, never a link put in its place.
    static std::variant<std::shared_ptr<LocalFileServer>, Error> make(
        const std::filesystem::path& fileURL, std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    // Serves an HLS folder: its "index.m3u8" is the main file. The folder is not checked, since
    // the converter may still be writing it.
    static std::shared_ptr<LocalFileServer> makeForHLS(const std::filesystem::path& hlsDirectory,
                                                       std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    // Stops listening; responses under way end at their next step.
    ~LocalFileServer();
    LocalFileServer(const LocalFileServer&) = delete;
    LocalFileServer& operator=(const LocalFileServer&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    // What the TV is told in LOAD; also the main file's type in single-file mode.
    const std::string& contentType() const { return contentType_; }
    uint16_t port() const { return port_.load(); }  // 0 until listening
    const std::string& token() const { return token_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    // "/" + token + "/" + the main file's name, percent-encoded.
    std::string path() const;
    const std::shared_ptr<Queue>& queue() const { return queue_; }
    bool isListening() const;

    // Set before start(), read only afterwards. Called on the queue with the body length and
    // the seconds from the head's sending to the last chunk's.
    std::function<void(int64_t bytes, double seconds)> onDelivered;
    // Extra files by name, each served at "/" + token + "/" + name.
    std::map<std::string, std::filesystem::path> extras;
    // Set before start().
    Limits limits;
    // HLS mode: rewrites each playlist (".m3u8") of the folder before it is sent. Set before start().
    std::function<std::string(std::string playlist)> playlistFilter;

    // Listens on `address`, the IPv4 address of this computer through which the TV is reached
    // (the local address of the Cast channel). `ready` gets the port once listening or the
    // listener's error: at once on the caller's thread when the listener cannot be created,
    // otherwise on the queue. The port is known from the return on when it succeeds.
    void start(const std::string& address, Ready ready);
    // Stops accepting and closes every connection, responses under way included.
    void stop();
    // Connections open now (tests).
    size_t openConnections() const;
    // Of those, the ones whose response has gone out whole and waits for the peer to take its
    // last bytes (tests).
    size_t awaitingPeer() const;

    // By the file's extension, in any case.
    static std::string mimeType(const std::filesystem::path& file);

private:
    struct Exchange;  // one connection: its request, then its response

    LocalFileServer(std::filesystem::path fileURL, std::filesystem::path servedFile, std::string contentType,
                    std::optional<std::filesystem::path> directory, const std::shared_ptr<Scheduler>& scheduler);

    void accept(std::shared_ptr<TcpConnection> connection);
    // Closes the connection when its deadline has passed, else looks again at the deadline.
    void watch(const std::shared_ptr<Exchange>& x);
    void cancel(const std::shared_ptr<Exchange>& x);  // closes at once, without an answer
    void finish(const std::shared_ptr<Exchange>& x);  // ends the stream after what was sent
    void forget(const Exchange& x);
    void readRequest(const std::shared_ptr<Exchange>& x);
    void received(const std::shared_ptr<Exchange>& x, std::vector<uint8_t> data, bool isComplete, bool failed);
    void answer(const std::shared_ptr<Exchange>& x, std::string_view headBytes);
    // Sends the head; then the body when one is due, else the end of the stream.
    void sendHead(const std::shared_ptr<Exchange>& x, const std::string& head, bool body);
    void stream(const std::shared_ptr<Exchange>& x);
    void delivered(const Exchange& x);

    const std::filesystem::path fileURL_;
    const std::filesystem::path servedFile_;  // the main file with its links resolved once, at creation
    const std::string contentType_;
    std::atomic<uint16_t> port_{0};
    const std::string token_;
    const std::optional<std::filesystem::path> directory_;
    const std::shared_ptr<Queue> queue_;  // its now() is the deadlines' clock

    mutable std::mutex mu_;
    std::shared_ptr<Listener> listener_;  // present while serving
    bool stopped_ = false;
    uint64_t nextExchange_ = 0;
    std::map<uint64_t, std::shared_ptr<Exchange>> open_;  // by age
};

}  // namespace mira
