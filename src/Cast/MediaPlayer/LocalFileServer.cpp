/*
 * Answers one HTTP request per TCP connection with a file, a byte range of it or a 404, step by
 * step through asynchronous callbacks. accept() registers a connection and arms its deadline;
 * readRequest() and received() gather the head, answer() picks and opens the file, sendHead()
 * sends the response head, and stream() repeats itself until the body is gone. Callbacks hold
 * their Exchange strongly but the server weakly, so a pending operation never keeps the server
 * alive. The exchanges belong to the queue; mu_ guards what other threads may also look at or take
 * away, such as open_ and listener_.
 */
#include "Cast/MediaPlayer/LocalFileServer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "Cast/MediaPlayer/FileRequest.h"
#include "Platform/Net/Crypto.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/OpenedFile.h"

namespace mira {

namespace {

constexpr const char* domain = "LocalFileServer";

// A fresh value for each server, which name() later demands at the start of the target. The lambda
// takes unsigned char because std::tolower is undefined for negative char values.
std::string lowerToken() {
    std::string t = Crypto::uuid();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return t;
}

// 16 MiB (16777216 bytes). A playlist above this is not loaded into memory: it goes out from the
// file in chunks, without the filter.
constexpr uint64_t kMaxRewrittenPlaylist = 16 << 20;

}  // namespace

// The state of one connection, kept alive by open_ and by whichever callback is pending. Removing
// it from open_ therefore does not destroy it under a running callback.
struct LocalFileServer::Exchange {
    Exchange(uint64_t id, std::shared_ptr<TcpConnection> c) : id(id), connection(std::move(c)) {}
    void closeFile() { file.reset(); }

    const uint64_t id;
    std::shared_ptr<TcpConnection> connection;
    std::vector<uint8_t> buffer;  // the request so far
    // Once set, accept() no longer picks this connection to make room for a newcomer.
    bool headRead = false;
    double deadline = 0;  // on the queue's clock: the head's, then the next sign of progress
    std::optional<OpenedFile> file;
    std::optional<std::string> memory;  // a rewritten playlist, sent in place of the file
    // Counts within `memory` instead when that is set.
    uint64_t offset = 0;     // next byte of the file to send
    uint64_t remaining = 0;  // bytes of the body still to send
    // Kept apart from `remaining`, which has reached 0 by the time the delivery is reported.
    uint64_t length = 0;     // the whole body
    double startedAt = 0;
    bool awaitingPeer = false;  // under the server's mu_
};

// Keeps both paths: the given one supplies the name in path() and the content type, the resolved
// one supplies the bytes. For a link movie.mp4 to /data/blob, the TV is told "movie.mp4" and
// video/mp4 while /data/blob is opened. Without resolving here, answer() would refuse the link,
// since it opens without following one.
std::variant<std::shared_ptr<LocalFileServer>, Error> LocalFileServer::make(const std::filesystem::path& fileURL,
                                                                      std::shared_ptr<Scheduler> scheduler) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(fileURL, ec);
    if (ec) return Error(domain, ec.value(), ec.message());
    return std::shared_ptr<LocalFileServer>(
        new LocalFileServer(fileURL, std::move(resolved), mimeType(fileURL), std::nullopt, scheduler));
}

std::shared_ptr<LocalFileServer> LocalFileServer::makeForHLS(const std::filesystem::path& hlsDirectory,
                                                             std::shared_ptr<Scheduler> scheduler) {
    // In folder mode answer() builds each path from the directory and the requested name, so
    // servedFile_ is not consulted. The type given here is what contentType() reports; the
    // response for index.m3u8 takes its type from mimeType(), which is
    // "application/vnd.apple.mpegurl".
    return std::shared_ptr<LocalFileServer>(new LocalFileServer(hlsDirectory / "index.m3u8", hlsDirectory / "index.m3u8",
                                                                "application/x-mpegurl", hlsDirectory, scheduler));
}

LocalFileServer::LocalFileServer(std::filesystem::path fileURL, std::filesystem::path servedFile, std::string contentType,
                                 std::optional<std::filesystem::path> directory,
                                 const std::shared_ptr<Scheduler>& scheduler)
    : fileURL_(std::move(fileURL)),
      servedFile_(std::move(servedFile)),
      contentType_(std::move(contentType)),
      token_(lowerToken()),
      directory_(std::move(directory)),
      queue_(scheduler->makeQueue("file.server", Priority::userInitiated)) {}

LocalFileServer::~LocalFileServer() { stop(); }

std::string LocalFileServer::path() const {
    return "/" + token_ + "/" + percentEncodedPath(fileURL_.filename().string());
}

bool LocalFileServer::isListening() const {
    std::lock_guard lk(mu_);
    return listener_ != nullptr;
}

size_t LocalFileServer::openConnections() const {
    std::lock_guard lk(mu_);
    return open_.size();
}

size_t LocalFileServer::awaitingPeer() const {
    std::lock_guard lk(mu_);
    // The flag is never cleared, so an exchange stops counting only when it leaves open_.
    return size_t(std::count_if(open_.begin(), open_.end(), [](auto& e) { return e.second->awaitingPeer; }));
}

void LocalFileServer::start(const std::string& address, Ready ready) {
    auto made = Listener::make(address);
    if (!made) {
        ready(Error(domain, made.error().code, made.error().message()));
        return;
    }
    std::shared_ptr<Listener> listener = std::move(made.value());
    uint16_t port = listener->port();
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        listener_ = listener;
    }
    // Bound and listening already: a client may connect from here on.
    port_ = port;
    // The handlers live in the listener, which the server owns. A strong reference in them would
    // form a cycle, and the destructor that stops the server would not run.
    std::weak_ptr<LocalFileServer> weak = weak_from_this();
    listener->setStateHandler([weak, ready = std::move(ready), port](Listener::State state,
                                                                      const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        if (state == Listener::State::ready) {
            ready(port);
        } else if (state == Listener::State::failed) {
            ready(Error(domain, error ? error->code : 0, error ? error->message() : "The listener failed."));
        }
    });
    listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> connection) {
        if (auto self = weak.lock()) self->accept(std::move(connection));
        else connection->cancel();
    });
    // Last, so that both handlers are in place before the first event can arrive.
    listener->start(queue_);
}

// Takes the listener and the connections out under the lock and cancels them after releasing it,
// because callbacks reach forget(), which locks mu_ again. A second call, such as the
// destructor's, finds nothing left to cancel.
void LocalFileServer::stop() {
    std::shared_ptr<Listener> listener;
    std::map<uint64_t, std::shared_ptr<Exchange>> open;
    {
        std::lock_guard lk(mu_);
        // Never reset: a stopped server cannot be started again, and accept() turns away a
        // connection that was already on its way.
        stopped_ = true;
        listener.swap(listener_);
        open.swap(open_);
    }
    if (listener) listener->cancel();
    for (auto& [id, x] : open) x->connection->cancel();
}

void LocalFileServer::accept(std::shared_ptr<TcpConnection> connection) {
    connection->start(queue_);
    std::shared_ptr<Exchange> x, pushedOut;
    {
        std::lock_guard lk(mu_);
        if (stopped_) {
            connection->cancel();
            return;
        }
        // A limit of 0 counts as 1. Otherwise an empty open_ would already be full, with nobody to
        // push out, and every connection would be refused.
        if (open_.size() >= std::max<size_t>(limits.connections, 1)) {
            // Full: the oldest connection that has not asked for anything yet makes room. When every
            // one is being answered, the newcomer is turned away instead.
            auto waiting = std::find_if(open_.begin(), open_.end(), [](auto& e) { return !e.second->headRead; });
            if (waiting == open_.end()) {
                connection->cancel();
                return;
            }
            pushedOut = waiting->second;
            open_.erase(waiting);
        }
        // Ids are not reused, so a late forget() of a pushed-out exchange erases nothing and
        // cannot hit a newer one.
        x = std::make_shared<Exchange>(nextExchange_++, std::move(connection));
        open_.emplace(x->id, x);
    }
    // After the lock is released, since the pending receive may end in cancel() and forget(),
    // which need mu_.
    if (pushedOut) pushedOut->connection->cancel();
    x->deadline = queue_->now() + limits.headSeconds;
    watch(x);
    readRequest(x);
}

// One timer chain serves the whole connection: moving `deadline` is enough, and no timer has to be
// cancelled. With the default limits, a connection accepted at 100 s is due at 108; if its head
// arrives at 103 the deadline becomes 703, so the check at 108 waits another 595 s. The weak
// references let the chain die out once the exchange or the server is gone.
void LocalFileServer::watch(const std::shared_ptr<Exchange>& x) {
    double wait = x->deadline - queue_->now();
    if (wait <= 0) {
        cancel(x);
        return;
    }
    queue_->asyncAfter(wait, [weak = weak_from_this(), w = std::weak_ptr<Exchange>(x)] {
        auto self = weak.lock();
        auto x = w.lock();
        if (self && x) self->watch(x);
    });
}

void LocalFileServer::cancel(const std::shared_ptr<Exchange>& x) {
    x->closeFile();
    x->connection->cancel();
    forget(*x);
}

// Locks mu_, which is not recursive, so neither this nor cancel() or finish() may be called with
// it held. An id already gone is ignored.
void LocalFileServer::forget(const Exchange& x) {
    std::lock_guard lk(mu_);
    open_.erase(x.id);
}

// The end-of-stream marker, then the connection is closed.
void LocalFileServer::finish(const std::shared_ptr<Exchange>& x) {
    // Frees the slot first. From here the callback below holds the connection itself, not the
    // exchange.
    forget(*x);
    x->connection->sendFinal([c = x->connection](std::optional<Error>) { c->cancel(); });
}

void LocalFileServer::readRequest(const std::shared_ptr<Exchange>& x) {
    x->connection->receive(FileRequest::receiveSize, [weak = weak_from_this(), x](std::vector<uint8_t> data, bool complete,
                                                                                   std::optional<Error> error) {
        if (auto self = weak.lock()) self->received(x, std::move(data), complete, error.has_value());
        else x->connection->cancel();
    });
}

void LocalFileServer::received(const std::shared_ptr<Exchange>& x, std::vector<uint8_t> data, bool isComplete,
                               bool failed) {
    size_t before = x->buffer.size();
    x->buffer.insert(x->buffer.end(), data.begin(), data.end());
    // Only matches ending in the new bytes count, yet one may begin in the old ones. If 100 bytes
    // end in CR LF CR and the next receive starts with LF, the search from 100 finds the blank
    // line at 97.
    if (auto end = FileRequest::headEnd(x->buffer, before)) {
        x->headRead = true;
        x->deadline = queue_->now() + limits.idleSeconds;
        // Whatever follows the blank line (a body, another request) is ignored.
        answer(x, std::string_view(reinterpret_cast<const char*>(x->buffer.data()), *end));
        return;
    }
    // Checked after the search, so a complete head is answered even when the peer ended its side
    // with the same receive. A buffer of exactly 65536 bytes may still read on; 65537 without a
    // blank line is dropped.
    if (failed || isComplete || x->buffer.size() > FileRequest::maxHeadBytes) {
        cancel(x);
        return;
    }
    readRequest(x);
}

void LocalFileServer::answer(const std::shared_ptr<Exchange>& x, std::string_view headBytes) {
    std::optional<FileRequest> request = FileRequest::parse(headBytes);
    // headBytes points into this buffer and must not be used from here on. The parsed request
    // holds its own strings.
    x->buffer = {};
    if (!request) {
        cancel(x);
        return;
    }
    std::optional<std::string> name = request->name(token_);
    if (!name) {
        sendHead(x, HttpHead::notFound(), false);
        return;
    }
    std::filesystem::path file;
    bool mainFile = false;
    // Extras come first, so one named like a file of the folder, or like the main file, is served
    // in its place.
    if (auto extra = extras.find(*name); extra != extras.end()) {
        file = extra->second;
    } else if (directory_) {
        if (!isServableFolderName(*name)) {
            sendHead(x, HttpHead::notFound(), false);
            return;
        }
        file = *directory_ / *name;
    } else {
        file = servedFile_;
        mainFile = true;
    }
    // Never through a link (one put into the folder could point anywhere), and without blocking on
    // a pipe; the size is the opened file's, so it cannot change between a look and the read.
    auto opened = OpenedFile::openNoFollow(file);
    if (!opened) {
        sendHead(x, HttpHead::notFound(), false);
        return;
    }
    x->file = std::move(*opened);
    uint64_t size = x->file->size();
    // An extra playlist stored outside the folder is left as it is, because its parent path
    // differs.
    if (directory_ && playlistFilter && file.extension() == ".m3u8" && file.parent_path() == *directory_ &&
        size <= kMaxRewrittenPlaylist) {
        // Small, and rewritten whole: read at once and sent from memory.
        x->memory = playlistFilter(x->file->readPrefix(size));
        x->closeFile();
        // The range and the announced length must count the rewritten text, not the file on disk.
        size = x->memory->size();
    }
    ByteExtent extent = ByteExtent::resolve(request->rangeLine, size);
    // The main file keeps the type found from its original name, as the resolved path may have
    // another extension or none.
    std::string head = HttpHead::content(extent, size, mainFile ? contentType_ : mimeType(file));
    if (request->method == "HEAD" || extent.kind == ByteExtent::Kind::unsatisfiable) {
        x->closeFile();
        sendHead(x, head, false);
        return;
    }
    // For "bytes=200-299" of a 1000-byte file the offset is 200 and both counters are 100. An
    // empty file gives 0, and stream() then ends without sending a chunk.
    x->offset = extent.first;
    x->remaining = x->length = extent.length();
    x->startedAt = queue_->now();
    sendHead(x, head, true);
}

void LocalFileServer::sendHead(const std::shared_ptr<Exchange>& x, const std::string& head, bool body) {
    x->connection->send(std::vector<uint8_t>(head.begin(), head.end()),
                        [weak = weak_from_this(), x, body](std::optional<Error> error) {
                            auto self = weak.lock();
                            // Without the server there is no cancel() to call, so the file and the
                            // connection are closed here directly.
                            if (!self || error) {
                                x->closeFile();
                                x->connection->cancel();
                                if (self) self->forget(*x);
                            } else if (!body) {
                                self->finish(x);
                            } else {
                                self->stream(x);
                            }
                        });
}

void LocalFileServer::stream(const std::shared_ptr<Exchange>& x) {
    // Renewed before every chunk and once more before the wait for the peer, so the limit applies
    // to each step and not to the whole transfer.
    x->deadline = queue_->now() + limits.idleSeconds;
    if (x->remaining == 0) {
        x->closeFile();
        // Compares the bytes of this answer, not the file's size: a range of 400000 bytes goes
        // unreported, one of 400001 is reported.
        if (int64_t(x->length) > deliveryReportAbove && onDelivered) {
            // Done when the peer has every byte, not when the last one went into the kernel:
            // only then does the time say how fast the network is.
            {
                // awaitingPeer() may read the flag from another thread.
                std::lock_guard lk(mu_);
                x->awaitingPeer = true;
            }
            x->connection->drain([weak = weak_from_this(), x](std::optional<Error> error) {
                auto self = weak.lock();
                if (!self || error) {
                    x->connection->cancel();
                    if (self) self->forget(*x);
                    return;
                }
                self->delivered(*x);
                self->finish(x);
            });
            return;
        }
        finish(x);
        return;
    }
    // One chunk in flight per connection: memory stays bounded and a slow TV slows the reading.
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(x->remaining, chunkBytes)));
    long n;
    if (x->memory) {
        n = long(chunk.size());
        std::copy_n(x->memory->data() + x->offset, chunk.size(), chunk.begin());
    } else {
        n = x->file ? x->file->readAt(chunk, x->offset) : -1;
    }
    // `remaining` is above 0 here, so a read of 0 bytes means the end of the file. The head has
    // already promised a length, so the connection is cut instead of ended normally.
    if (n <= 0) {
        // A read error, or the file became shorter than announced.
        cancel(x);
        return;
    }
    // A read may return less than asked. Only the bytes read are sent and counted, and the next
    // round continues after them.
    chunk.resize(size_t(n));
    x->connection->send(std::move(chunk), [weak = weak_from_this(), x, n](std::optional<Error> error) {
        auto self = weak.lock();
        if (error || !self) {
            x->closeFile();
            x->connection->cancel();
            if (self) self->forget(*x);
            return;
        }
        // Advanced only once the send has succeeded; the next read starts from here, which keeps
        // the chunks in order.
        x->offset += uint64_t(n);
        x->remaining -= uint64_t(n);
        self->stream(x);
    });
}

void LocalFileServer::delivered(const Exchange& x) {
    if (onDelivered) onDelivered(int64_t(x.length), queue_->now() - x.startedAt);
}

std::string LocalFileServer::mimeType(const std::filesystem::path& file) {
    static const std::unordered_map<std::string, std::string> table = {
        {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mov", "video/mp4"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"}, {"aac", "audio/mp4"},
        {"wav", "audio/wav"},
        {"flac", "audio/flac"},
        {"ogg", "audio/ogg"}, {"opus", "audio/ogg"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"m3u8", "application/vnd.apple.mpegurl"},
        {"m4s", "video/iso.segment"},
        {"vtt", "text/vtt"},
    };
    // Common types beyond the table, where another system would ask its type registry.
    static const std::unordered_map<std::string, std::string> more = {
        {"ts", "video/mp2t"}, {"m2ts", "video/mp2t"}, {"mts", "video/mp2t"},
        {"avi", "video/x-msvideo"}, {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"},
        {"3gp", "video/3gpp"}, {"wmv", "video/x-ms-wmv"}, {"flv", "video/x-flv"},
        {"mka", "audio/x-matroska"}, {"aif", "audio/aiff"}, {"aiff", "audio/aiff"}, {"wma", "audio/x-ms-wma"},
        {"bmp", "image/bmp"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"heic", "image/heic"},
        {"heif", "image/heif"}, {"avif", "image/avif"}, {"svg", "image/svg+xml"},
        {"srt", "application/x-subrip"}, {"txt", "text/plain"}, {"json", "application/json"},
    };
    // "Film.MKV" gives "mkv" and video/x-matroska. A name without an extension, including one like
    // ".mp4" that is only a leading dot and a word, leaves an empty key and falls through to the
    // generic type.
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (auto it = table.find(ext); it != table.end()) return it->second;
    if (auto it = more.find(ext); it != more.end()) return it->second;
    return "application/octet-stream";
}

}  // namespace mira
