/*
 * Blocking network look-ups that turn a Cast service name into an address. An SSDP search collects
 * the addresses that answer, then each one is asked over HTTP for its information page, whose
 * device id is compared with the id at the end of the service name. The address found is kept in
 * the user defaults, so a later look-up can test that one before it searches again. The search
 * targets are shared by all callers behind a mutex; results gathered by parallel probes are
 * guarded by a mutex local to the call.
 */
#include "Cast/Channel/CastAddressFinder.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/Net/HttpClient.h"
#include "Platform/Net/UdpSocket.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Json.h"
#include "Platform/Runtime/JsonText.h"
#include "Platform/Runtime/Text.h"

namespace mira {

namespace {

// Holds one JSON object that maps each service name to its address as text.
constexpr const char* cacheKey = "castDeviceIPv4";
constexpr size_t kMaxNameBytes = 256;
constexpr const char* searchTargets[] = {"urn:dial-multiscreen-org:service:dial:1", "ssdp:all"};

std::mutex g_targetsMu;
std::vector<CastAddressFinder::Target> g_targets;  // empty: the SSDP multicast group

// Returns a copy, so the lock is free again before the caller starts sending.
std::vector<CastAddressFinder::Target> targets() {
    std::lock_guard lk(g_targetsMu);
    if (g_targets.empty()) return {{"239.255.255.250", 1900}};
    return g_targets;
}

// The HOST line names the multicast group even when the datagram goes to a unicast target. MX asks
// devices to answer within one second, which fits inside the 1.5 s that callers wait.
std::string searchMessage(const char* target) {
    return std::string("M-SEARCH * HTTP/1.1\r\n") + "HOST: 239.255.255.250:1900\r\n" + "MAN: \"ssdp:discover\"\r\n" +
           "MX: 1\r\n" + "ST: " + target + "\r\n\r\n";
}

// An address literal or a plain host name; anything else could change what the URL asks for.
bool validHost(const std::string& ip) {
    if (ip.empty()) return false;
    if (isIPv4Literal(ip)) return true;
    // The zone is cut off for the literal test only: "fe80::1%en0" is tested as "fe80::1". The
    // character check below covers the whole text, so a zone cannot bring a "/" or "?" into the
    // URL.
    if (isIPv6Literal(ip.substr(0, ip.find('%')))) {
        return std::all_of(ip.begin(), ip.end(), [](char c) { return std::isalnum((unsigned char)c) || c == ':' || c == '.' || c == '%'; });
    }
    return std::all_of(ip.begin(), ip.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '.' || c == '-'; });
}

// Only "ssdp_udn" is required, because without an id the answer cannot be matched to a service. A
// missing or non-text name gets a default instead.
std::optional<CastAddressFinder::Info> parseInfo(const std::string& body) {
    auto parsed = JsonText::parseObject(body, CastAddressFinder::maxInfoBytes);
    if (!parsed) return std::nullopt;
    const nlohmann::json& j = *parsed;
    auto udn = j.find("ssdp_udn");
    if (udn == j.end() || !udn->is_string()) return std::nullopt;
    CastAddressFinder::Info info;
    // Brings the id into the form castID() returns, so the two compare with ==: "AB12-cd" becomes
    // "ab12cd".
    for (char c : udn->get<std::string>())
        if (c != '-') info.castID.push_back(char(std::tolower((unsigned char)c)));
    auto name = j.find("name");
    // Shown in the device list: a page could name itself with a whole book.
    info.name = name != j.end() && name->is_string() ? Text::cut(name->get<std::string>(), kMaxNameBytes) : "Cast device";
    return info;
}

// The remembered addresses; empty when missing or when any value is not a text.
nlohmann::json readCache() {
    auto cache = Defaults::standard().object(cacheKey);
    if (!cache) return nlohmann::json::object();
    // One value of another type discards the whole object. cached() relies on this, as its
    // get<std::string>() would throw on a non-string.
    for (const auto& [name, value] : cache->items())
        if (!value.is_string()) return nlohmann::json::object();
    return *cache;
}

// Runs `probe` for every address at once, on threads of its own (the waits are network bound).
template <class Probe>
void probeAll(const std::vector<std::string>& addresses, Probe probe) {
    // The threads share `probe` by reference, which holds because all are joined before returning.
    // The probe runs concurrently with itself, so it must lock whatever it writes.
    std::vector<std::thread> threads;
    threads.reserve(addresses.size());
    for (const auto& ip : addresses) threads.emplace_back([&probe, ip] { probe(ip); });
    for (auto& t : threads) t.join();
}

}  // namespace

void CastAddressFinder::setSearchTargetsForTesting(std::vector<Target> list) {
    std::lock_guard lk(g_targetsMu);
    g_targets = std::move(list);
}

// Only the sender's address is used; the text of an answer is never read, so anything that replies
// counts as a candidate until info() has checked it.
std::vector<std::string> CastAddressFinder::ssdpResponders(double timeout) {
    std::vector<std::string> found;
    auto socket = UdpSocket::open();
    if (!socket) return found;
    socket->setMulticastHops(2);
    // Short receive waits let the loop below look at its deadline again; the total wait can
    // therefore run over by up to a quarter of a second.
    socket->setReceiveTimeout(0.25);
    for (const auto& target : targets()) {
        if (!isIPv4Literal(target.host)) continue;
        for (const char* st : searchTargets) {
            std::string msg = searchMessage(st);
            (void)socket->sendTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, target.host, target.port);
        }
    }
    // Real time on purpose: this waits for datagrams, not for our own timers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    uint8_t buf[2048];
    std::string from;
    while (std::chrono::steady_clock::now() < deadline && found.size() < maxResponders) {
        if (socket->receiveFrom(buf, from) < 0) continue;
        // One device may answer both search targets, and "ssdp:all" several times over, so repeats
        // are dropped here.
        if (std::find(found.begin(), found.end(), from) == found.end()) found.push_back(from);
    }
    return found;
}

std::optional<CastAddressFinder::Info> CastAddressFinder::info(const std::string& ip, double timeout) {
    if (!validHost(ip)) return std::nullopt;
    std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    HttpRequest request;
    request.url = "http://" + host + ":" + std::to_string(infoPort) + "/setup/eureka_info?params=name";
    // The request's own time-out (connection included) bounds the wait.
    request.timeoutSeconds = timeout;
    request.maxBodyBytes = maxInfoBytes;
    HttpResponse response = HttpClient::perform(request);
    if (response.truncated) return std::nullopt;
    return parseInfo(response.body);
}

// Keeps the last non-empty piece between dashes, so a trailing dash does no harm. "Living-Room-"
// plus 32 hex digits gives those digits; "TV-abc-" ends with "abc", which is too short, and gives
// none.
std::optional<std::string> CastAddressFinder::castID(std::string_view serviceName) {
    std::string_view last;
    size_t start = 0;
    while (start <= serviceName.size()) {
        size_t dash = serviceName.find('-', start);
        auto piece = serviceName.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (!piece.empty()) last = piece;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (last.size() != 32 || !std::all_of(last.begin(), last.end(), [](char c) { return std::isxdigit((unsigned char)c); }))
        return std::nullopt;
    std::string id(last);
    for (char& c : id) c = char(std::tolower((unsigned char)c));
    return id;
}

std::optional<std::string> CastAddressFinder::cached(const std::string& serviceName) {
    auto cache = readCache();
    auto it = cache.find(serviceName);
    if (it == cache.end()) return std::nullopt;
    return it->get<std::string>();
}

void CastAddressFinder::remember(const std::string& serviceName, const std::string& ip) {
    if (ip.find('.') == std::string::npos || ip.find(':') != std::string::npos) return;
    auto cache = readCache();
    auto it = cache.find(serviceName);
    if (it != cache.end() && *it == ip) return;
    cache[serviceName] = ip;
    Defaults::standard().set(cacheKey, cache);
}

// The work blocks for up to three waits in a row (cached address, search, probes), hence the
// background queue.
void CastAddressFinder::find(std::string serviceName, std::function<void(std::optional<std::string>)> completion) {
    Queue::global(Priority::userInitiated)->async([name = std::move(serviceName), completion = std::move(completion)] {
        auto cachedIP = cached(name);
        auto id = castID(name);
        // Without an id no answer could be verified, so the remembered address is handed back
        // untested, or none.
        if (!id) return completion(cachedIP);
        if (cachedIP) {
            auto answer = info(*cachedIP, 1.5);
            if (answer && answer->castID == *id) return completion(cachedIP);
        }
        auto candidates = ssdpResponders(1.5);
        // This address has just failed the check above; asking it again would only cost time.
        if (cachedIP) std::erase(candidates, *cachedIP);
        std::mutex mu;
        std::optional<std::string> taken;
        probeAll(candidates, [&](const std::string& ip) {
            auto answer = info(ip, 1.5);
            if (!answer || answer->castID != *id) return;
            std::lock_guard lk(mu);
            // The first matching probe to get the lock wins, but the result is delivered only
            // after every probe has ended, since probeAll() joins them.
            if (!taken) taken = ip;
        });
        if (taken) remember(name, *taken);
        completion(taken);
    });
}

std::vector<CastAddressFinder::Device> CastAddressFinder::discover() {
    std::mutex mu;
    std::vector<Device> devices;
    // Devices are listed in the order their probes finish, not in the order they answered the
    // search.
    probeAll(ssdpResponders(1.5), [&](const std::string& ip) {
        auto answer = info(ip, 1.5);
        if (!answer) return;
        std::lock_guard lk(mu);
        devices.push_back({ip, answer->name, answer->castID});
    });
    return devices;
}

}  // namespace mira
