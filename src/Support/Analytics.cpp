/*
 * Builds one JSON event per send() on the caller's thread, then leaves serializing and posting it
 * to a serial queue, so events go out one at a time. The user's setting and the address are
 * checked before anything is built. The endpoint is the only state that changes, and one mutex
 * guards it; queued work carries its own copy, so a later change does not redirect events already
 * waiting. The ids and the queue are made on first use and then stay the same until the process
 * ends.
 */
#include "Support/Analytics.h"

#include <mutex>
#include "Platform/Runtime/Json.h"

#include "Platform/Net/Crypto.h"
#include "Platform/Net/HttpClient.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/SystemInfo.h"
#include "Support/Product.h"
#include "Support/Util.h"

namespace mira::Analytics {

namespace {
struct Endpoint {
    std::string url = Product::eventsURL();
    std::string caFile;
};
std::mutex g_endpointMu;
// Hands out the shared object itself, so the caller must hold g_endpointMu for as long as it uses
// the reference.
Endpoint& endpointStorage() {
    static Endpoint e;
    return e;
}
Endpoint endpoint() {
    std::lock_guard lk(g_endpointMu);
    return endpointStorage();
}

const std::string& sessionID() {
    static const std::string id = Crypto::uuid();
    return id;
}

// The anonymous installation id: the SHA-256 of a random UUID kept under "analyticsID",
// which itself never leaves this computer.
const std::string& user() {
    // Runs once per process, so a change to "analyticsID" shows only after the next launch. An
    // empty stored id counts as missing; otherwise every installation with one would share the
    // same hash.
    static const std::string id = [] {
        Defaults& d = Defaults::standard();
        auto stored = d.string("analyticsID");
        if (!stored || stored->empty()) {
            stored = Crypto::uuid();
            d.set("analyticsID", *stored);
        }
        return hex(Crypto::sha256(*stored));
    }();
    return id;
}

bool validHttpsURL(const std::string& url) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0 || url.size() == scheme.size()) return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and refused along with the
    // control characters.
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7F) return false;
    char first = url[scheme.size()];
    return first != '/' && first != '?' && first != '#';
}
}  // namespace

std::shared_ptr<Queue> queue() {
    static const std::shared_ptr<Queue> q = Queue::make("analytics", Priority::normal);
    return q;
}

bool isEnabled() { return Defaults::standard().boolean("shareDiagnostics").value_or(true); }

bool isConfigured() { return validHttpsURL(endpoint().url); }

const std::string& macModel() { return SystemInfo::modelName(); }

void setEndpointForTesting(const std::string& url, const std::string& caFile) {
    std::lock_guard lk(g_endpointMu);
    endpointStorage() = Endpoint{url, caFile};
}

std::string category(const std::string& message) {
    // Without a colon, find() gives npos and the whole message is taken.
    std::string first = message.substr(0, message.find(':'));
    // At most 90 characters, counted as UTF-8 code points, never cutting one in half.
    size_t chars = 0, i = 0;
    while (i < first.size()) {
        if (chars == 90) return first.substr(0, i);
        unsigned char c = first[i];
        // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
        // matches no pattern and counts as one character, so the loop always advances.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += len;
        ++chars;
    }
    return first;
}

void send(const std::string& type, Payload payload) {
    if (!isEnabled() || !isConfigured()) return;
    // These three keys replace any the caller put in the payload under the same names.
    payload["appVersion"] = Product::version();
    payload["macOS"] = SystemInfo::osVersion();
    payload["mac"] = macModel();
    nlohmann::ordered_json event;
    event["clientUser"] = user();
    event["sessionID"] = sessionID();
    event["type"] = type;
    event["payload"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : payload) event["payload"][k] = v;
    nlohmann::ordered_json body = nlohmann::ordered_json::array({std::move(event)});
    queue()->async([body = std::move(body), target = endpoint()] {
        HttpRequest request;
        try {
            request.body = body.dump();
        } catch (const nlohmann::json::exception&) {
            return;  // not valid UTF-8: the event is dropped
        }
        // Checked again on the copy, since the endpoint can change between isConfigured() and the
        // capture above.
        if (!validHttpsURL(target.url)) return;
        request.method = "POST";
        request.url = target.url;
        request.timeoutSeconds = 10;
        request.headers = {"Content-Type: application/json; charset=utf-8"};
        request.caFile = target.caFile;
        request.maxBodyBytes = 64 << 10;  // the answer is ignored
        HttpClient::perform(request);
    });
}

}  // namespace mira::Analytics
