/*
 * Plays the media receiver's side of a Cast session. A LOAD goes from the channel handler to a
 * worker thread, which fetches the stream over HTTP and then reports PLAYING or LOAD_FAILED. Each
 * status sent is also kept, and GET_STATUS sends it again. mu_ guards the fetches, the last
 * status, the session ids and the worker list, and is released before anything is sent or joined.
 */
#include "Kit/FakeMediaTV.h"

#include <chrono>
#include <sstream>

#include "Cast/MediaPlayer/MediaMessages.h"
#include "Platform/Net/HttpClient.h"

namespace mira::test {

using nlohmann::json;

namespace {

// Only our own file server on this machine is ever fetched.
bool loopbackURL(const std::string& url) { return url.rfind("http://127.0.0.1:", 0) == 0; }

// A refused address still gives a Fetch, with status 0 and an error, so it shows up in fetches()
// and, as the stream's address, fails the LOAD.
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
        // getline leaves the \r of a CRLF line, which would otherwise end up in the address or
        // make a blank line look like a segment.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // The line is taken as a name relative to the playlist: "a/list.m3u8" with "seg0.ts" gives
        // "a/seg0.ts".
        return playlistURL.substr(0, playlistURL.rfind('/') + 1) + line;
    }
    return std::nullopt;
}

}  // namespace

FakeMediaTV::FakeMediaTV(Options options)
    : options_(std::move(options)),
      app_({std::string(kDefaultMediaReceiverId), "Default Media Receiver", kSessionId, kTransportId,
            json::array({{{"appId", "E8C28D3C"}, {"displayName", "Backdrop"}, {"isIdleScreen", true}}})},
           {options_.host, options_.launchReply},
           {CastNamespace::connection, CastNamespace::receiver, CastNamespace::media},
           [this](const std::string& type, const CastMessage& m, const json& payload) {
               if (type == "LOAD") {
                   if (options_.loadReply) {
                       if (!options_.loadReply->is_null()) app_.tv().reply(m, *options_.loadReply);
                       return;
                   }
                   // Fetching may take up to a minute, so it runs outside the handler. stopping_
                   // is checked under the same lock that adds the worker, so the destructor's swap
                   // misses none.
                   std::lock_guard lk(mu_);
                   if (!stopping_) workers_.emplace_back([this, payload] { onLoad(payload); });
               } else if (type == "GET_STATUS" && options_.answersStatusRequests) {
                   json status;
                   {
                       // Copied out because sendMediaStatus locks mu_ itself, and locking a
                       // std::mutex twice on one thread can deadlock.
                       std::lock_guard lk(mu_);
                       status = lastStatus_;
                   }
                   if (!status.is_null()) sendMediaStatus(status);
               }
           }) {}

// Workers are joined without the lock, since onLoad needs it to finish, and before app_ is
// destroyed, since they send through it.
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
        // A playlist without a media line fails the LOAD, as does an empty or missing segment.
        ok = segment && got.back().error.empty() && got.back().status == 200 && !got.back().body.empty();
    }
    // Like a real player, the subtitle files are fetched with the stream.
    if (auto tracks = media.find("tracks"); ok && tracks != media.end() && tracks->is_array())
        for (const auto& t : *tracks) got.push_back(fetch(t.value("trackContentId", std::string())));
    // The subtitle fetches above are recorded whatever their outcome and leave ok unchanged.
    int64_t id = 0;
    {
        std::lock_guard lk(mu_);
        fetches_.insert(fetches_.end(), got.begin(), got.end());
        // Only a LOAD that plays uses up an id: 7, then a failed one, then 8. After a failure
        // mediaSessionId_ keeps its former value.
        if (ok) id = mediaSessionId_ = nextMediaSessionId_++;
    }
    if (!ok) {
        // The failure carries the LOAD's own requestId, while PLAYING goes out with requestId 0,
        // like a status nobody asked for.
        sendMedia({{"type", "LOAD_FAILED"}, {"requestId", payload.value("requestId", 0)}});
        return;
    }
    sendMediaStatus({{"mediaSessionId", id},
                     {"playerState", "PLAYING"},
                     {"currentTime", options_.currentTime},
                     {"media", {{"contentId", url}, {"duration", options_.duration}}}});
    // Recorded last, so a test that waits for this event finds the fetches and the session id
    // already stored.
    app_.record("PLAYING sent");
}

void FakeMediaTV::sendMediaStatus(const json& entry) {
    {
        std::lock_guard lk(mu_);
        lastStatus_ = entry;
    }
    sendMedia({{"type", "MEDIA_STATUS"}, {"requestId", 0}, {"status", json::array({entry})}});
}

void FakeMediaTV::sendPlayerState(const std::string& state, std::optional<double> currentTime) {
    // This entry replaces the remembered status whole: a later GET_STATUS gets no "media" part,
    // and no "currentTime" unless one was given here.
    json entry = {{"mediaSessionId", mediaSessionId()}, {"playerState", state}};
    if (currentTime) entry["currentTime"] = *currentTime;
    sendMediaStatus(entry);
}

void FakeMediaTV::sendMedia(const json& payload) { app_.sendFromApp(CastNamespace::media, payload); }

int64_t FakeMediaTV::mediaSessionId() const {
    std::lock_guard lk(mu_);
    return mediaSessionId_;
}

std::vector<FakeMediaTV::Fetch> FakeMediaTV::fetches() const {
    std::lock_guard lk(mu_);
    return fetches_;
}

}  // namespace mira::test
