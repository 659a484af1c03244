/*
 * Sends requests to small servers run by the test itself, over TLS or plain HTTP, and compares
 * what the client returns with what the server saw. A failure comes back as a non-empty error
 * string in the response, so the tests look at that first. A TLS server is accepted only if the
 * request names its CA file. Where a request must not get through, the server's own list of
 * requests has to stay empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "Kit/HttpsTestServer.h"
#include "Platform/Net/HttpClient.h"

using namespace mira;
using test::HttpsTestServer;

namespace {
HttpResponse get(const std::string& url, const std::string& caFile, double timeout = 10) {
    HttpRequest r;
    r.url = url;
    r.caFile = caFile;
    r.timeoutSeconds = timeout;
    return HttpClient::perform(r);
}
}  // namespace

TEST(HttpClient, PostsOverTlsWithHeadersAndBody) {
    // The reply repeats method, target and body, so one comparison of the response shows that all
    // three arrived unchanged.
    HttpsTestServer server([](const HttpsTestServer::Request& r) {
        return HttpsTestServer::Response{201, {"X-Echo: yes"}, r.method + " " + r.target + " " + r.body};
    });
    ASSERT_TRUE(server.ok());
    HttpRequest r;
    r.method = "POST";
    r.url = server.url("/api/x?y=1");
    r.headers = {"Content-Type: application/json; charset=utf-8"};
    r.body = R"([{"a":1}])";
    r.caFile = server.caFile();
    HttpResponse res = HttpClient::perform(r);
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, R"(POST /api/x?y=1 [{"a":1}])");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json; charset=utf-8");
}

TEST(HttpClient, RefusesUntrustedCertificates) {
    HttpsTestServer server([](const auto&) { return HttpsTestServer::Response{200, {}, "secret"}; });
    ASSERT_TRUE(server.ok());
    // Without the test CA the server's certificate is unknown.
    HttpResponse res = get(server.url(), "");
    EXPECT_NE(res.error, "");
    EXPECT_EQ(res.body, "");
    // The TLS handshake fails before any HTTP is sent, so the handler is never reached.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, FollowsRedirectsToHttpsOnly) {
    // The false at the end makes this a server without TLS.
    HttpsTestServer plain([](const auto&) { return HttpsTestServer::Response{200, {}, "plain"}; }, false);
    HttpsTestServer target([](const auto&) { return HttpsTestServer::Response{200, {}, "arrived"}; });
    // The handler of `start` captures these strings by reference, so they are made before it and
    // outlive it.
    std::string toHttps = target.url("/final"), toHttp = plain.url("/final");
    HttpsTestServer start([&](const HttpsTestServer::Request& r) {
        return HttpsTestServer::Response{302, {"Location: " + (r.target == "/safe" ? toHttps : toHttp)}, ""};
    });
    ASSERT_TRUE(plain.ok() && target.ok() && start.ok());

    // The CA file of `start` has to cover `target` as well, because the redirect is followed
    // within the same request.
    HttpResponse safe = get(start.url("/safe"), start.caFile().string());
    EXPECT_EQ(safe.error, "");
    EXPECT_EQ(safe.body, "arrived");

    HttpResponse unsafe = get(start.url("/unsafe"), start.caFile().string());
    EXPECT_NE(unsafe.error, "");
    EXPECT_NE(unsafe.body, "plain");
    // Shows that the redirect was not even tried, rather than its body being dropped afterwards.
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, PlainHttpForLocalDevicesAndBodyLimit) {
    HttpsTestServer server(
        [](const auto&) {
            return HttpsTestServer::Response{200, {}, std::string(5000, 'x')};
        },
        false);
    ASSERT_TRUE(server.ok());
    HttpRequest r;
    r.url = server.url("/setup/eureka_info");
    HttpResponse whole = HttpClient::perform(r);
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.body.size(), 5000u);
    EXPECT_FALSE(whole.truncated);

    // The same 5000 bytes with a limit of 1000: the first 1000 are kept and the cut is also
    // reported as an error, so a caller that checks only the error does not take them for the
    // whole body.
    r.maxBodyBytes = 1000;
    HttpResponse cut = HttpClient::perform(r);
    EXPECT_TRUE(cut.truncated);
    EXPECT_NE(cut.error, "");
    EXPECT_EQ(cut.body.size(), 1000u);
}

TEST(HttpClient, TimesOutOnASilentServer) {
    // The server says nothing until the client has given up.
    std::promise<void> gaveUp;
    std::shared_future<void> silence = gaveUp.get_future().share();
    HttpsTestServer server(
        [silence](const auto&) {
            // The bound lets the handler end even if the promise is never set.
            silence.wait_for(std::chrono::seconds(60));
            return HttpsTestServer::Response{};
        },
        false);
    ASSERT_TRUE(server.ok());
    auto started = std::chrono::steady_clock::now();
    HttpResponse res = get(server.url(), "", 0.5);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Releases the handler, so the server does not have to wait out the 60 seconds when it is
    // destroyed.
    gaveUp.set_value();
    EXPECT_NE(res.error, "");
    EXPECT_EQ(res.status, 0);
    // The timeout of 0.5 seconds plus 2 seconds of slack for a slow machine.
    EXPECT_LT(took, 2.5);
}

TEST(HttpClient, UnreachableAndMalformedAddressesReportErrors) {
    // A local port where normally nothing listens, a text without a scheme, and two schemes other
    // than HTTP. The file exists on ordinary systems, so the empty body shows that it was not
    // read.
    for (std::string url : {"http://127.0.0.1:1/", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        HttpResponse res = get(url, "", 3);
        EXPECT_NE(res.error, "") << url;
        EXPECT_EQ(res.body, "") << url;
    }
}
