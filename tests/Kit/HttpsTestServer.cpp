/*
 * Makes a throw-away certificate set with the openssl tool and answers HTTP requests, one
 * connection at a time, on a background thread. The constructor loads the shared certificates,
 * binds a free port and starts serve(), which accepts a connection, hands it to handle() and
 * closes it. handle() parses the request, runs the test's handler, records the request and writes
 * the reply. The request list is shared with the test's thread: mu_ guards it and cv_ wakes
 * waiters. A failed set-up leaves listenFd_ at -1 and no thread running, so check ok() before
 * using url().
 */
#include "Kit/HttpsTestServer.h"
#include "Platform/Net/OpenSsl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace mira::test {

namespace {
const detail::OpenSslAtStart openSslAtStart;
}  // namespace


// The steps depend on each other: the CA first, then the server's key and signing request, then
// the CA's signature on that request. The first failing command returns early and leaves ok_
// false.
TestCertificates::TestCertificates() {
    auto d = dir_.path();
    auto at = [&](const char* name) { return (d / name).string(); };
    {
        // The inner scope closes the stream, so ext.cnf is on disk before openssl reads it. The IP
        // entry is needed because url() names the server by address.
        std::ofstream ext(d / "ext.cnf");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
    }
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         at("ca.key"),
         "-out",
         at("ca.pem"),
         "-days",
         "2",
         "-subj",
         "/CN=Miravellon Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         at("server.key"), "-out", at("server.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
         "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("ext.cnf")},
    };
    for (const auto& argv : steps)
        if (runProgram(argv) != 0) return;
    ok_ = true;
}

const TestCertificates& TestCertificates::shared() {
    // Made on first use and kept even when it failed; openssl is not run again for a later server.
    static TestCertificates certs;  // removed at exit, after every server of the test
    return certs;
}

HttpsTestServer::HttpsTestServer(Handler handler, bool tls) : handler_(std::move(handler)), tls_(tls) {
    if (tls_) {
        const auto& certs = TestCertificates::shared();
        if (!certs.ok()) return;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.certFile().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, certs.keyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free accepts null, so this also covers a failed SSL_CTX_new.
            SSL_CTX_free(ctx);
            return;
        }
        ctx_ = ctx;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zero port in addr lets the kernel choose a free one, and getsockname writes the choice
    // back into addr. The socket listens before the thread starts, so clients can connect once the
    // constructor returns.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    listenFd_ = fd;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
    // Join before closing, because serve() still polls listenFd_. An idle server stops within
    // about 50 ms; a request in progress is finished first.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsTestServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<HttpsTestServer::Request> HttpsTestServer::waitForRequests(size_t count, double seconds) {
    std::unique_lock lk(mu_);
    // Requests that arrived earlier count too. After a time-out the result holds fewer than
    // `count`.
    cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
    return requests_;
}

void HttpsTestServer::serve() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short time-out is what lets the loop notice stopping_ without a connection.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Bounds each single read and write, the handshake included, so a stalled client makes
        // handle() give up instead of blocking the thread and the destructor.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        handle(fd);
        ::close(fd);
    }
}

// One request per connection ("Connection: close"), which is all the tests need.
void HttpsTestServer::handle(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // Errors of a refused handshake stay in this thread's queue; clear them so they do not
            // show up on the next connection.
            ERR_clear_error();
            return;
        }
    }
    auto readSome = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : int(::read(fd, buf, size_t(n))); };
    auto writeAll = [&](const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            int n = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                        : int(::write(fd, s.data() + off, s.size() - off));
            if (n <= 0) return;
            off += size_t(n);
        }
    };
    std::string data;
    char buf[16384];
    size_t headEnd;
    // The last read may bring part of the body along. If the stream ends before the blank line,
    // nothing is recorded or answered.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = readSome(buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, size_t(n));
    }
    if (headEnd != std::string::npos) {
        Request req;
        std::string head = data.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, so the target is the 6 characters from
        // 4: "/a?b=1".
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            size_t colon = line.find(':');
            // Lines without a colon are skipped, and a repeated name keeps its last value.
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                size_t v = line.find_first_not_of(' ', colon + 1);
                req.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            pos = end + 2;
        }
        size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        req.body = data.substr(headEnd + 4);
        while (req.body.size() < length) {
            int n = readSome(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, size_t(n));
        }
        // The handler runs without mu_, so it may call requests(), which does not yet list this
        // request. Recording comes before the reply is written, so a client that has its answer
        // will find its request there.
        Response res = handler_ ? handler_(req) : Response{};
        {
            std::lock_guard lk(mu_);
            requests_.push_back(req);
        }
        cv_.notify_all();
        // Connection and Content-Length are set here, so a handler should not add them to its own
        // headers.
        std::string out = "HTTP/1.1 " + std::to_string(res.status) +
                          " X\r\nConnection: close\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
        for (const auto& h : res.headers) out += h + "\r\n";
        out += "\r\n" + res.body;
        writeAll(out);
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace mira::test
