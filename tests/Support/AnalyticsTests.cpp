/*
 * Checks what the analytics code posts, and when it must stay silent, against a local HTTPS server
 * that records each request. A send goes through a queue, so a test either waits for an expected
 * number of requests or drains the queue before claiming that nothing was sent. Settings live in a
 * temporary file, which lets a test plant the installation id or the sharing switch before the
 * first send and read back what was stored. The last test covers the text helper that shortens a
 * message to a category and needs no server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "Kit/ChildProcess.h"
#include "Kit/HttpsTestServer.h"
#include "Platform/Net/Crypto.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/SystemInfo.h"
#include "Support/Analytics.h"
#include "Support/Product.h"
#include "Support/Util.h"

using namespace mira;
using test::HttpsTestServer;

namespace {
// Each test runs in its own process, so the lazily made ids start fresh in each.
class AnalyticsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The settings file has to be replaced before anything is sent, since a send reads the
        // sharing switch and may store a new id.
        Defaults::useFileForTesting(dir.path() / "defaults.json");
        ASSERT_TRUE(server.ok());
        Analytics::setEndpointForTesting(server.url("/api/v1/events"), server.caFile());
    }
    // Everything sent so far has been posted once the queue has run dry.
    std::vector<HttpsTestServer::Request> sent() {
        Analytics::queue()->sync([] {});
        return server.requests();
    }
    test::TempDir dir;
    // Every request gets status 202 with an empty JSON object, whatever it contains.
    HttpsTestServer server{[](const auto&) { return HttpsTestServer::Response{202, {}, "{}"}; }};
};

// Dumping through the JSON library adds the quotes and any escapes, so a model or version name
// with special characters still matches the raw body.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }
}  // namespace

TEST_F(AnalyticsTest, PostsTheExactEventBody) {
    Defaults::standard().set("analyticsID", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    // The caller's "mac" and "appVersion" clash with fields that are added to every event. The
    // expected payload below shows that the added values win and only "mode" comes from the
    // caller.
    Analytics::send("cast.started", {{"mode", "mirror"}, {"mac", "caller's own"}, {"appVersion", "9"}});
    Analytics::send("cast.ended", {});
    auto requests = server.waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);

    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/events");
    EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
    // The user field is the SHA-256 of the stored id's text, hyphens included, written as hex.
    std::string user = hex(Crypto::sha256(std::string_view("3F2504E0-4F89-11D3-9A0C-0305E82C3301")));
    auto session = nlohmann::json::parse(r.body)[0]["sessionID"].get<std::string>();
    // The session id differs from run to run, so only its form is checked: an upper-case version 4
    // UUID, with 4 opening the third group and 8, 9, A or B the fourth.
    EXPECT_TRUE(
        std::regex_match(session, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    std::string payload = R"({"appVersion":)" + quoted(Product::version()) + R"(,"mac":)" +
                          quoted(SystemInfo::modelName()) + R"(,"macOS":)" + quoted(SystemInfo::osVersion()) +
                          R"(,"mode":"mirror"})";
    // Compared as text, not as parsed JSON, so the order of the keys counts too: clientUser,
    // sessionID, type, payload, with the payload's own keys sorted.
    EXPECT_EQ(r.body, R"([{"clientUser":")" + user + R"(","sessionID":")" + session +
                          R"(","type":"cast.started","payload":)" + payload + "}]");

    // The same launch keeps its ids; the stored id itself never leaves.
    auto second = nlohmann::json::parse(requests[1].body);
    EXPECT_EQ(second[0]["clientUser"], user);
    EXPECT_EQ(second[0]["sessionID"], session);
    EXPECT_EQ(second[0]["type"], "cast.ended");
    // With no fields from the caller, just appVersion, mac and macOS remain.
    EXPECT_EQ(second[0]["payload"].size(), 3u);
    EXPECT_EQ(requests[1].body.find("3F2504E0"), std::string::npos);
}

TEST_F(AnalyticsTest, AMissingInstallationIdIsMadeOnTheFirstSend) {
    Analytics::send("app.launched", {});
    auto requests = server.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    auto id = Defaults::standard().string("analyticsID");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    // The id made during the send is also the one stored, so later launches hash to the same user.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)[0]["clientUser"], hex(Crypto::sha256(*id)));
}

TEST_F(AnalyticsTest, SharingOffSendsNothingAndMakesNoId) {
    Defaults::standard().set("shareDiagnostics", false);
    EXPECT_FALSE(Analytics::isEnabled());
    Analytics::send("app.launched", {});
    // Draining the queue first makes the empty list conclusive; merely finding no request yet
    // would prove nothing.
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(Defaults::standard().contains("analyticsID"));

    Defaults::standard().set("shareDiagnostics", "no");  // not a Boolean: treated as missing
    EXPECT_TRUE(Analytics::isEnabled());
    Analytics::send("app.launched", {});
    EXPECT_EQ(server.waitForRequests(1).size(), 1u);
}

TEST_F(AnalyticsTest, OnlyAnHttpsEndpointIsUsed) {
    HttpsTestServer plain([](const auto&) { return HttpsTestServer::Response{}; }, false);
    std::string hostPath = "127.0.0.1:" + std::to_string(plain.port()) + "/api/v1/events";
    // The refused forms are another scheme, an upper-case scheme, no scheme, no host, a space in
    // the host, and an empty string. The first three point at a server that is really listening,
    // so a request let through would be recorded.
    for (std::string url : {"http://" + hostPath, "HTTPS://" + hostPath, hostPath, std::string("https://"),
                            std::string("https:// spaced/api/v1/events"), std::string()}) {
        Analytics::setEndpointForTesting(url);
        EXPECT_FALSE(Analytics::isConfigured()) << url;
        Analytics::send("app.launched", {});
    }
    Analytics::queue()->sync([] {});
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(sent().empty());

    // The product's own address passes the check. Nothing is sent after this, so the test does not
    // contact it.
    Analytics::setEndpointForTesting(Product::eventsURL());
    EXPECT_TRUE(Analytics::isConfigured());
}

// The limit counts characters, not bytes: 100 two-byte letters are cut to 90, which is 180 bytes,
// and no letter is split. A leading colon gives an empty category, and spaces are not trimmed.
TEST(AnalyticsCategory, KeepsTheTextBeforeTheFirstColonUpTo90Characters) {
    std::string long200(200, 'x');
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";  // é, two bytes each
    struct {
        std::string message, expected;
    } cases[] = {
        {"Couldn't reach the TV: timed out", "Couldn't reach the TV"},
        {"a:b:c", "a"},
        {":starts with a colon", ""},
        {"", ""},
        {"no colon", "no colon"},
        {long200, long200.substr(0, 90)},
        {accents, accents.substr(0, 180)},
        {"  spaces kept :x", "  spaces kept "},
    };
    for (const auto& c : cases) EXPECT_EQ(Analytics::category(c.message), c.expected) << c.message;
}
