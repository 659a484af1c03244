/*
 * Serves one media file, or the files of an HLS folder, over HTTP under a path that starts with a
 * token. Each accepted connection carries one request: received gathers bytes up to the blank
 * line, answer picks the file and byte range, sendHead sends the headers and stream sends the
 * body, each step started from the completion of the one before. An Exchange holds the
 * connection's state and is kept alive by the callbacks that capture it. Those hold the server
 * weakly, so once it is gone the next callback cancels the transfer. The server must be owned by a
 * shared_ptr before start is called.
 */
#include "Cast/LocalFileServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "Cast/FileRequest.h"
#include "Platform/Crypto.h"
#include "Platform/Dispatch.h"
#include "Platform/Listener.h"

namespace mira {

namespace {

constexpr const char* domain = "LocalFileServer";

std::string lowerToken() {
    std::string t = Crypto::uuid();
    // The unsigned char parameter matters: std::tolower is undefined for negative char values.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return t;
}

// A regular file only: a folder, device or pipe is never served (and reading one could block).
std::optional<uint64_t> regularFileSize(const std::filesystem::path& file) {
    // stat follows symbolic links, so a link to a regular file counts as one.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return uint64_t(st.st_size);
}

// The whole of a small file; empty when it cannot be read.
std::string readSmallFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

// 16 MiB. A larger playlist skips playlistFilter and is streamed from disk like any other file.
constexpr uint64_t kMaxRewrittenPlaylist = 16 << 20;

}  // namespace

// The state of one connection from its first byte to its last. It owns the file descriptor, which
// the destructor closes if no earlier step did.
struct LocalFileServer::Exchange {
    explicit Exchange(std::shared_ptr<TcpConnection> c) : connection(std::move(c)) {}
    ~Exchange() { closeFile(); }

    void closeFile() {
        if (file >= 0) ::close(file);
        // Resetting to -1 makes a second call harmless: stream closes the file before finishing,
        // and the destructor calls this again.
        file = -1;
    }
    void cancel() {
        closeFile();
        connection->cancel();
    }
    // The end-of-stream marker, then the connection is closed.
    void finish() {
        // The callback holds its own reference to the connection, so it does not depend on the
        // Exchange still existing.
        connection->sendFinal([c = connection](std::optional<TcpConnection::Error>) { c->cancel(); });
    }

    std::shared_ptr<TcpConnection> connection;
    std::vector<uint8_t> buffer;  // the request so far
    int file = -1;
    std::optional<std::string> memory;  // a rewritten playlist, sent in place of a file
    uint64_t offset = 0;     // next byte of the file to send
    uint64_t remaining = 0;  // bytes of the body still to send
    uint64_t length = 0;     // the whole body
    double startedAt = 0;
};

// Fails early, with the system's error, when the file cannot be examined. Whether it is a regular
// file is left to each request, where regularFileSize decides.
std::variant<std::shared_ptr<LocalFileServer>, Error> LocalFileServer::make(const std::filesystem::path& fileURL) {
    struct stat st {};
    if (::stat(fileURL.c_str(), &st) != 0) {
        int e = errno;
        return Error(domain, e, std::strerror(e));
    }
    return std::shared_ptr<LocalFileServer>(new LocalFileServer(fileURL, mimeType(fileURL), std::nullopt));
}

// Does not look at the folder, so it may be called before the playlist exists; until then a
// request for it gets 404.
std::shared_ptr<LocalFileServer> LocalFileServer::makeForHLS(const std::filesystem::path& hlsDirectory) {
    return std::shared_ptr<LocalFileServer>(
        new LocalFileServer(hlsDirectory / "index.m3u8", "application/x-mpegurl", hlsDirectory));
}

LocalFileServer::LocalFileServer(std::filesystem::path fileURL, std::string contentType,
                                 std::optional<std::filesystem::path> directory)
    : fileURL_(std::move(fileURL)),
      contentType_(std::move(contentType)),
      token_(lowerToken()),
      directory_(std::move(directory)),
      queue_(Queue::make("file.server", Priority::userInitiated)) {}

LocalFileServer::~LocalFileServer() { stop(); }

// FileRequest::name undoes this: it strips the token and decodes the rest. The token comparison
// there is case-sensitive.
std::string LocalFileServer::path() const {
    return "/" + token_ + "/" + percentEncodedPath(fileURL_.filename().string());
}

bool LocalFileServer::isListening() const {
    std::lock_guard lk(mu_);
    return listener_ != nullptr;
}

// When no listener can be made, ready is called before start returns; otherwise it is called from
// the listener's state handler.
void LocalFileServer::start(Ready ready) {
    Listener::Error why;
    auto listener = Listener::make(&why);
    if (!listener) {
        ready(Error(domain, why.code, why.description));
        return;
    }
    {
        std::lock_guard lk(mu_);
        listener_ = listener;
    }
    // The server owns the listener and the listener owns these handlers, so a strong reference
    // here would form a cycle and the destructor would not run.
    std::weak_ptr<LocalFileServer> weak = weak_from_this();
    uint16_t port = listener->port();
    listener->setStateHandler([weak, ready = std::move(ready), port](Listener::State state,
                                                                      const std::optional<Listener::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        if (state == Listener::State::ready) {
            self->port_ = port;
            ready(port);
        } else if (state == Listener::State::failed) {
            ready(Error(domain, error ? error->code : 0, error ? error->description : "The listener failed."));
        }
    });
    listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> connection) {
        if (auto self = weak.lock()) self->accept(std::move(connection));
    });
    listener->start(queue_);
}

void LocalFileServer::stop() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lk(mu_);
        // Taking the pointer out under the lock lets cancel run without mu_ held, and a second
        // stop, such as the destructor's, finds nothing to cancel.
        listener.swap(listener_);
    }
    if (listener) listener->cancel();
}

void LocalFileServer::accept(std::shared_ptr<TcpConnection> connection) {
    connection->start(queue_);
    readRequest(std::make_shared<Exchange>(std::move(connection)));
}

void LocalFileServer::readRequest(const std::shared_ptr<Exchange>& x) {
    x->connection->receive(FileRequest::receiveSize, [weak = weak_from_this(), x](std::vector<uint8_t> data, bool complete,
                                                                                   std::optional<TcpConnection::Error> error) {
        if (auto self = weak.lock()) self->received(x, std::move(data), complete, error.has_value());
        else x->cancel();
    });
}

void LocalFileServer::received(const std::shared_ptr<Exchange>& x, std::vector<uint8_t> data, bool isComplete,
                               bool failed) {
    // The old size tells headEnd which bytes were already searched, so a head arriving in many
    // small pieces is not rescanned from the start.
    size_t before = x->buffer.size();
    x->buffer.insert(x->buffer.end(), data.begin(), data.end());
    if (auto end = FileRequest::headEnd(x->buffer, before)) {
        // Whatever follows the blank line (a body, another request) is ignored.
        answer(x, std::string_view(reinterpret_cast<const char*>(x->buffer.data()), *end));
        return;
    }
    // Tested after the search for the blank line, so a complete request that arrives together with
    // the end of the stream is still answered. The size limit stops a client that never sends the
    // blank line from growing the buffer.
    if (failed || isComplete || x->buffer.size() > FileRequest::maxHeadBytes) {
        x->cancel();
        return;
    }
    readRequest(x);
}

void LocalFileServer::answer(const std::shared_ptr<Exchange>& x, std::string_view headBytes) {
    std::optional<FileRequest> request = FileRequest::parse(headBytes);
    // headBytes is a view into this buffer, so the buffer is released after parsing and headBytes
    // must not be used below.
    x->buffer = {};
    if (!request) {
        x->cancel();
        return;
    }
    std::optional<std::string> name = request->name(token_);
    // A wrong token or an unsupported method gets a 404, whereas a request line that could not be
    // parsed just closes the connection.
    if (!name) {
        sendHead(x, HttpHead::notFound(), false);
        return;
    }
    std::filesystem::path file;
    bool mainFile = false;
    // Extras come first, so an extra hides a folder file of the same name and its name does not
    // pass through isServableFolderName.
    if (auto extra = extras.find(*name); extra != extras.end()) {
        file = extra->second;
    } else if (directory_) {
        if (!isServableFolderName(*name)) {
            sendHead(x, HttpHead::notFound(), false);
            return;
        }
        file = *directory_ / *name;
    } else {
        // In single-file mode the name is not compared with the file's own: whatever follows the
        // token leads here unless it names an extra.
        file = fileURL_;
        mainFile = true;
    }
    // Measured anew for every request, so a playlist that is still growing is announced with its
    // current size.
    std::optional<uint64_t> size = regularFileSize(file);
    if (!size) {
        sendHead(x, HttpHead::notFound(), false);
        return;
    }
    if (directory_ && playlistFilter && file.extension() == ".m3u8" && file.parent_path() == *directory_ &&
        *size <= kMaxRewrittenPlaylist) {
        // Small, and rewritten whole: read at once and sent from memory.
        x->memory = playlistFilter(readSmallFile(file));
        // The range and Content-Length below must describe the rewritten text, not the file on
        // disk.
        size = x->memory->size();
    }
    ByteExtent extent = ByteExtent::resolve(request->rangeLine, *size);
    std::string head = HttpHead::content(extent, *size, mainFile ? contentType_ : mimeType(file));
    // A HEAD reply announces the length the body would have, but no file is opened for it.
    if (request->method == "HEAD" || extent.kind == ByteExtent::Kind::unsatisfiable) {
        sendHead(x, head, false);
        return;
    }
    // Non-blocking open, so that whatever replaced the file in the meantime cannot hold the queue.
    x->file = x->memory ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // Checks the opened descriptor itself, because the name may lead to something else since
    // regularFileSize looked. No header has been sent yet, so closing the connection leaves no
    // half-kept promise.
    if (!x->memory && (x->file < 0 || ::fstat(x->file, &st) != 0 || !S_ISREG(st.st_mode))) {
        x->cancel();
        return;
    }
    x->offset = extent.first;
    // For bytes 100 to 199 of a file, offset starts at 100 and remaining at 100. remaining counts
    // down while length stays, for the report in delivered.
    x->remaining = x->length = extent.length();
    x->startedAt = Dispatch::now();
    sendHead(x, head, true);
}

void LocalFileServer::sendHead(const std::shared_ptr<Exchange>& x, const std::string& head, bool body) {
    x->connection->send(std::vector<uint8_t>(head.begin(), head.end()),
                        [weak = weak_from_this(), x, body](std::optional<TcpConnection::Error> error) {
                            if (error) {
                                x->cancel();
                            } else if (!body) {
                                x->finish();
                            } else if (auto self = weak.lock()) {
                                self->stream(x);
                            } else {
                                x->cancel();
                            }
                        });
}

// Sends one chunk, then runs again from that send's completion until remaining is 0. An empty file
// sent whole ends on the first call.
void LocalFileServer::stream(const std::shared_ptr<Exchange>& x) {
    if (x->remaining == 0) {
        x->closeFile();
        delivered(*x);
        x->finish();
        return;
    }
    // One chunk in flight per connection: memory stays bounded and a slow TV slows the reading.
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(x->remaining, chunkBytes)));
    ssize_t n;
    if (x->memory) {
        n = ssize_t(chunk.size());
        // Stays inside the text because the extent was resolved against the size of memory and a
        // chunk is no larger than remaining.
        std::copy_n(x->memory->data() + x->offset, chunk.size(), chunk.begin());
    } else {
        do {
            // pread takes an explicit offset, so a retry after an interrupted call reads the same
            // place.
            n = ::pread(x->file, chunk.data(), chunk.size(), off_t(x->offset));
        } while (n < 0 && errno == EINTR);
    }
    // The headers have already promised a length, so an error reply is no longer possible; closing
    // early is how the client learns that the body is incomplete.
    if (n <= 0) {
        // A read error, or the file became shorter than announced.
        x->cancel();
        return;
    }
    // A short read is fine. If 5 bytes remain and 3 are read, the callback moves offset on by 3
    // and the next round asks for the last 2.
    chunk.resize(size_t(n));
    x->connection->send(std::move(chunk), [weak = weak_from_this(), x, n](std::optional<TcpConnection::Error> error) {
        auto self = weak.lock();
        if (error || !self) {
            x->cancel();
            return;
        }
        x->offset += uint64_t(n);
        x->remaining -= uint64_t(n);
        self->stream(x);
    });
}

// Reports the length of the body sent, not of the file, and the time since just before the headers
// went out. Bodies of exactly deliveryReportAbove bytes are not reported.
void LocalFileServer::delivered(const Exchange& x) {
    if (int64_t(x.length) > deliveryReportAbove && onDelivered) onDelivered(int64_t(x.length), Dispatch::now() - x.startedAt);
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
    std::string ext = file.extension().string();
    // Drops the dot, so "Clip.MP4" is looked up as "mp4". A name without an extension gives an
    // empty key, which neither table holds, and ends at the generic type.
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (auto it = table.find(ext); it != table.end()) return it->second;
    if (auto it = more.find(ext); it != more.end()) return it->second;
    return "application/octet-stream";
}

}  // namespace mira
