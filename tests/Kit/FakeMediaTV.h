#pragma once
// A Cast TV for media-session tests: the fake TV's control channel plays the default media
// receiver. It answers LAUNCH with RECEIVER_STATUS listing the receiver, and LOAD by fetching the
// stream over HTTP from the loopback address in the LOAD (the playlist and its first segment for
// HLS) and the subtitle files it lists, then reporting MEDIA_STATUS PLAYING with a new media
// session id for every LOAD, as scripted. GET_STATUS gets the latest status again.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/FakeReceiverApp.h"

namespace mira::test {

class FakeMediaTV {
public:
    static constexpr const char* kTransportId = "media-3";
    static constexpr const char* kSessionId = "media-session-1";
    static constexpr int64_t kMediaSessionId = 7;  // of the first LOAD; each later one counts up

    struct Options {
        std::string host;  // empty: a loopback address of its own, port 8009
        // How LAUNCH is answered: absent = RECEIVER_STATUS with the media receiver; otherwise this
        // payload instead; null = no answer.
        std::optional<nlohmann::json> launchReply;
        // How LOAD is answered: absent = fetch the stream, then PLAYING (LOAD_FAILED when the
        // fetch fails); otherwise this payload instead (no fetch); null = no answer.
        std::optional<nlohmann::json> loadReply;
        double currentTime = 3.0;  // reported with PLAYING
        double duration = 60.0;    // the media's length in the status
        bool answersStatusRequests = true;  // false: GET_STATUS goes unanswered
    };

    struct Fetch {
        std::string url;
        long status = 0;
        std::string body;
        std::string error;
    };

    FakeMediaTV() : FakeMediaTV(Options{}) {}
    explicit FakeMediaTV(Options options);
    ~FakeMediaTV();
    FakeMediaTV(const FakeMediaTV&) = delete;
    FakeMediaTV& operator=(const FakeMediaTV&) = delete;

    Endpoint endpoint() const { return app_.tv().endpoint(); }
    FakeTV& control() { return app_.tv(); }

    // Received message types in order ("CONNECT", "LAUNCH", "LOAD", "GET_STATUS", "STOP", …),
    // and "PLAYING sent" once the TV reported playing after a fetch.
    std::vector<std::string> events() const { return app_.events(); }
    bool waitForEvent(const std::string& event, double seconds = 30) const { return waitForCount(event, 1, seconds); }
    bool waitForCount(const std::string& event, size_t count, double seconds = 30) const {
        return app_.waitForCount(event, count, seconds);
    }
    size_t eventCount(const std::string& event) const { return app_.eventCount(event); }
    // Payloads of the messages of one type as received, in order.
    std::vector<nlohmann::json> payloads(const std::string& type) const { return app_.payloads(type); }
    // The HTTP fetches made for LOADs, in order.
    std::vector<Fetch> fetches() const;

    // Sends MEDIA_STATUS with one entry, from the media receiver's transport.
    void sendMediaStatus(const nlohmann::json& entry);
    // The same with the media session id of the latest LOAD that played, and a player state.
    void sendPlayerState(const std::string& state, std::optional<double> currentTime = std::nullopt);
    // Sends any payload on the media namespace from the media receiver's transport.
    void sendMedia(const nlohmann::json& payload);
    // The media session id of the latest LOAD that played; 0 before the first.
    int64_t mediaSessionId() const;
    // The TV closes the media receiver: RECEIVER_STATUS without it, or CLOSE from its transport.
    void closeApplicationByStatus() { app_.closeApplicationByStatus(); }
    void closeApplicationByClose() { app_.closeApplicationByClose(); }

private:
    void onLoad(const nlohmann::json& payload);

    Options options_;
    mutable std::mutex mu_;
    std::vector<Fetch> fetches_;
    nlohmann::json lastStatus_;
    int64_t mediaSessionId_ = 0;
    int64_t nextMediaSessionId_ = kMediaSessionId;
    std::vector<std::thread> workers_;
    bool stopping_ = false;  // no new fetches once the destructor runs
    // Last, so that it is destroyed (and its handlers stop) before the fields they touch.
    FakeReceiverApp app_;
};

}  // namespace mira::test
