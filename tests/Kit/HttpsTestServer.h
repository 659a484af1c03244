#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, with TLS from a certificate authority made
// at test time (so clients can keep certificate checks on), or plain HTTP.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kit/ChildProcess.h"

namespace mira::test {

// A throw-away CA and a server certificate for 127.0.0.1 and localhost, made with the openssl tool.
class TestCertificates {
   public:
    TestCertificates();
    // One set per test process, shared by every server, so redirects between them are trusted.
    static const TestCertificates& shared();
    bool ok() const { return ok_; }
    std::filesystem::path caFile() const { return dir_.path() / "ca.pem"; }
    std::filesystem::path certFile() const { return dir_.path() / "server.pem"; }
    std::filesystem::path keyFile() const { return dir_.path() / "server.key"; }

   private:
    TempDir dir_{"mira-ca-"};
    bool ok_ = false;
};

class HttpsTestServer {
   public:
    struct Request {
        std::string method;
        std::string target;                          // path and query as sent
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Response {
        int status = 200;
        std::vector<std::string> headers;  // "Name: value"
        std::string body;
    };
    using Handler = std::function<Response(const Request&)>;

    // Listens on 127.0.0.1 on a free port; `tls` false serves plain HTTP.
    explicit HttpsTestServer(Handler handler, bool tls = true);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    std::filesystem::path caFile() const { return TestCertificates::shared().caFile(); }

    // Requests received so far; waits (real time) until at least `count` arrived or time ran out.
    std::vector<Request> waitForRequests(size_t count, double seconds = 10);
    std::vector<Request> requests();

   private:
    void serve();
    void handle(int fd);
    Handler handler_;
    bool tls_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
};

}  // namespace mira::test
