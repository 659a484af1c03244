#include "Kit/FakeMediaTV.h"

#include <chrono>
#include <sstream>

#include "Cast/MediaMessages.h"
#include "Platform/HttpClient.h"

namespace mira::test {

using nlohmann::json;

namespace {

// Only our own file server on this machine is ever fetched.
bool loopbackURL(const std::string& url) { return url.rfind("http://127.0.0.1:", 0) == 0; }

FakeMediaTV::Fetch fetch(const std::string& url) {
    FakeMediaTV::Fetch f;
    f.url = url;
    if (!loopbackURL(url)) {
        f.error = "not a loopback address";
        return f;
    }
    HttpRequest r;
    r.url = url;
    r.timeoutSeconds = 60;
    HttpResponse a = HttpClient::perform(r);
    f.status = a.status;
    f.body = std::move(a.body);
    f.error = a.error;
    return f;
}

// The first media line of a playlist, as an address next to the playlist's.
std::optional<std::string> firstSegment(const std::string& playlistURL, const std::string& playlist) {
    std::istringstream in(playlist);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        return playlistURL.substr(0, playlistURL.rfind('/') + 1) + line;
    }
    return std::nullopt;
}

}  // namespace

FakeMediaTV::FakeMediaTV(Options options)
    : options_(std::move(options)), tv_(FakeTV::Options{options_.host, 8009, true}) {
    for (std::string_view ns : {CastNamespace::connection, CastNamespace::receiver, CastNamespace::media}) {
        tv_.on(std::string(ns), "", [this](FakeTV&, const CastMessage& m, const json& payload) {
            std::string type = MediaMessages::typeOf(payload);
            {
                std::lock_guard lk(mu_);
                senderId_ = m.source;
            }
            record(type.empty() ? "?" : type, payload);
            int64_t requestId = payload.is_object() ? payload.value("requestId", int64_t(0)) : 0;
            if (type == "LAUNCH") {
                if (options_.launchReply) {
                    if (!options_.launchReply->is_null()) tv_.reply(m, *options_.launchReply);
                    return;
                }
                // A real receiver reports the idle screen first, then the launched receiver.
                tv_.reply(m, receiverStatus(false, 0));
                tv_.reply(m, receiverStatus(true, requestId));
            } else if (type == "LOAD") {
                if (options_.loadReply) {
                    if (!options_.loadReply->is_null()) tv_.reply(m, *options_.loadReply);
                    return;
                }
                std::lock_guard lk(mu_);
                if (!stopping_) workers_.emplace_back([this, payload] { onLoad(payload); });
            } else if (type == "GET_STATUS" && options_.answersStatusRequests) {
                json status;
                {
                    std::lock_guard lk(mu_);
                    status = lastStatus_;
                }
                if (!status.is_null()) sendMediaStatus(status);
            } else if (type == "STOP") {
                tv_.reply(m, receiverStatus(false, requestId));
            }
        });
    }
}

FakeMediaTV::~FakeMediaTV() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

void FakeMediaTV::onLoad(const json& payload) {
    json media = payload.value("media", json::object());
    std::string url = media.value("contentUrl", std::string());
    std::vector<Fetch> got{fetch(url)};
    bool ok = got.back().error.empty() && got.back().status == 200 && !got.back().body.empty();
    if (ok && media.value("contentType", std::string()) == "application/x-mpegurl") {
        auto segment = firstSegment(url, got.back().body);
        if (segment) got.push_back(fetch(*segment));
        ok = segment && got.back().error.empty() && got.back().status == 200 && !got.back().body.empty();
    }
    // Like a real player, the subtitle files are fetched with the stream.
    if (auto tracks = media.find("tracks"); ok && tracks != media.end() && tracks->is_array())
        for (const auto& t : *tracks) got.push_back(fetch(t.value("trackContentId", std::string())));
    int64_t id = 0;
    {
        std::lock_guard lk(mu_);
        fetches_.insert(fetches_.end(), got.begin(), got.end());
        if (ok) id = mediaSessionId_ = nextMediaSessionId_++;
    }
    if (!ok) {
        sendMedia({{"type", "LOAD_FAILED"}, {"requestId", payload.value("requestId", 0)}});
        return;
    }
    sendMediaStatus({{"mediaSessionId", id},
                     {"playerState", "PLAYING"},
                     {"currentTime", options_.currentTime},
                     {"media", {{"contentId", url}, {"duration", options_.duration}}}});
    record("PLAYING sent", nullptr);
}

void FakeMediaTV::sendMediaStatus(const json& entry) {
    {
        std::lock_guard lk(mu_);
        lastStatus_ = entry;
    }
    sendMedia({{"type", "MEDIA_STATUS"}, {"requestId", 0}, {"status", json::array({entry})}});
}

void FakeMediaTV::sendPlayerState(const std::string& state, std::optional<double> currentTime) {
    json entry = {{"mediaSessionId", mediaSessionId()}, {"playerState", state}};
    if (currentTime) entry["currentTime"] = *currentTime;
    sendMediaStatus(entry);
}

void FakeMediaTV::sendMedia(const json& payload) { tv_.send(CastNamespace::media, kTransportId, senderId(), payload); }

int64_t FakeMediaTV::mediaSessionId() const {
    std::lock_guard lk(mu_);
    return mediaSessionId_;
}

void FakeMediaTV::record(std::string event, json payload) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(event));
    payloads_.push_back(std::move(payload));
}

std::vector<std::string> FakeMediaTV::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

size_t FakeMediaTV::eventCount(const std::string& event) const {
    size_t n = 0;
    for (const auto& e : events()) n += e == event;
    return n;
}

bool FakeMediaTV::waitForEvent(const std::string& event, double seconds) const {
    return waitForCount(event, 1, seconds);
}

bool FakeMediaTV::waitForCount(const std::string& event, size_t count, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (eventCount(event) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return eventCount(event) >= count;
}

std::vector<json> FakeMediaTV::payloads(const std::string& type) const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (size_t i = 0; i < events_.size(); ++i)
        if (events_[i] == type) out.push_back(payloads_[i]);
    return out;
}

std::vector<FakeMediaTV::Fetch> FakeMediaTV::fetches() const {
    std::lock_guard lk(mu_);
    return fetches_;
}

json FakeMediaTV::receiverStatus(bool withApp, int64_t requestId) const {
    json apps = json::array({{{"appId", "E8C28D3C"}, {"displayName", "Backdrop"}, {"isIdleScreen", true}}});
    if (withApp)
        apps = json::array({{{"appId", std::string(kDefaultMediaReceiverId)},
                             {"displayName", "Default Media Receiver"},
                             {"sessionId", kSessionId},
                             {"transportId", kTransportId},
                             {"isIdleScreen", false}}});
    return {{"type", "RECEIVER_STATUS"},
            {"requestId", requestId},
            {"status", {{"applications", apps}, {"volume", {{"level", 1.0}, {"muted", false}}}}}};
}

std::string FakeMediaTV::senderId() const {
    std::lock_guard lk(mu_);
    return senderId_;
}

void FakeMediaTV::closeApplicationByStatus() {
    tv_.send(CastNamespace::receiver, "receiver-0", senderId(), receiverStatus(false, 0));
}

void FakeMediaTV::closeApplicationByClose() {
    tv_.send(CastNamespace::connection, kTransportId, senderId(), {{"type", "CLOSE"}});
}

}  // namespace mira::test
