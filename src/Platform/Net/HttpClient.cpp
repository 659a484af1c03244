/*
 * Runs each request on a libcurl handle of its own and blocks until the transfer ends. The body
 * streams through onData() into the response, which enforces the size limit while data arrives.
 * Transfer failures come back as text in the response's error field.
 */
#include "Platform/Net/HttpClient.h"
#include "Platform/Net/OpenSsl.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace mira {

namespace {
const detail::OpenSslAtStart openSslAtStart;
}  // namespace

namespace {

struct Sink {
    std::string* body;
    size_t limit;
    bool truncated = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // The min() keeps the subtraction from wrapping below zero. With a limit of 10 and 8 bytes
    // stored, room is 2: a chunk of 5 adds 2 bytes and marks the body truncated.
    size_t room = sink->limit - std::min(sink->limit, sink->body->size());
    if (n > room) {
        sink->body->append(data, room);
        sink->truncated = true;
        return CURL_WRITEFUNC_ERROR;  // stops the transfer
    }
    sink->body->append(data, n);
    return n;
}

void globalInit() {
    // Threads making their first request together wait here until the one initialisation is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpResponse HttpClient::perform(const HttpRequest& request) {
    globalInit();
    HttpResponse response;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        response.error = "could not create an HTTP request";
        return response;
    }
    CURL* h = curl.get();
    char errorText[CURL_ERROR_SIZE] = {};
    Sink sink{&response.body, request.maxBodyBytes};
    // libcurl reads a timeout of 0 as no limit, so zero and negative values become 1 ms; 10
    // seconds become 10000.
    long timeoutMs = long(std::max(0.001, request.timeoutSeconds) * 1000.0);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Local addresses (TVs, test servers) never go through a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16");
    if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());

    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        // The POST options below supply the body for other methods too; this replaces only the
        // verb on the request line.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // With an explicit size the body may contain zero bytes. libcurl does not copy it, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    // An HTTP status such as 404 is not a transfer failure: it arrives here and error stays empty.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.truncated = sink.truncated;
    // Tested first because stopping in onData() also makes rc an error, with a less helpful text.
    if (sink.truncated) {
        response.error = "the response is larger than " + std::to_string(request.maxBodyBytes) + " bytes";
    } else if (rc != CURLE_OK) {
        response.error = errorText[0] ? errorText : curl_easy_strerror(rc);
    }
    return response;
}

}  // namespace mira
