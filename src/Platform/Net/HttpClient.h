#pragma once
// Blocking HTTP(S) requests (libcurl underneath). Certificates are always checked; redirects
// are followed only to https addresses; no signals are used, so any thread may call it.
#include <cstddef>
#include <string>
#include <vector>

namespace mira {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    double timeoutSeconds = 10;
    size_t maxBodyBytes = size_t(16) << 20;
    std::string caFile;  // an extra trusted CA bundle (tests)
};

struct HttpResponse {
    long status = 0;      // the last response's status code, 0 when none arrived
    std::string body;     // at most maxBodyBytes
    std::string error;    // empty on success
    bool truncated = false;  // the body went beyond maxBodyBytes: transfer stopped, error set
};

class HttpClient {
public:
    static HttpResponse perform(const HttpRequest& request);  // blocking, thread-safe
};

}  // namespace mira
