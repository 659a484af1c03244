#include "Kit/FakeMirrorTV.h"

#include <cstdio>
#include <thread>

#include "Platform/Dispatch.h"

namespace mira::test {

using nlohmann::json;

namespace {

rtp::Key keyFromHex(const json& offerStream, const char* field) {
    rtp::Key k{};
    std::string text = offerStream.value(field, std::string());
    for (size_t i = 0; i < k.size() && 2 * i + 1 < text.size(); ++i)
        k[i] = uint8_t(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return k;
}

std::string typeOf(const json& payload) {
    return payload.is_object() && payload.contains("type") && payload["type"].is_string()
               ? payload["type"].get<std::string>()
               : std::string();
}

}  // namespace

FakeMirrorTV::FakeMirrorTV(Options options)
    : options_(std::move(options)), tv_(FakeTV::Options{options_.host, 8009, true}) {
    if (!options_.h264File.empty()) h264_.reset(std::fopen(options_.h264File.c_str(), "wb"));
    // Record every message of the channels a mirroring session speaks on.
    for (std::string_view ns : {CastNamespace::connection, CastNamespace::receiver, CastNamespace::webrtc}) {
        tv_.on(std::string(ns), "", [this](FakeTV&, const CastMessage& m, const json& payload) {
            std::string type = typeOf(payload);
            {
                std::lock_guard lk(mu_);
                senderId_ = m.source;
            }
            record(type.empty() ? "?" : type);
            if (type == "LAUNCH") onLaunch(m, payload);
            if (type == "OFFER") onOffer(m, payload);
            if (type == "GET_CAPABILITIES")
                tv_.reply(m, {{"type", "CAPABILITIES_RESPONSE"},
                              {"seqNum", payload.value("seqNum", 0)},
                              {"capabilities", {{"mediaCaps", json::array({"video", "audio"})}}}});
            if (type == "STOP") {
                stopTime_ = Dispatch::now();
                tv_.reply(m, receiverStatus(false, payload.value("requestId", 0)));
            }
        });
    }
}

FakeMirrorTV::~FakeMirrorTV() {
    std::unique_ptr<RtpTestReceiver> media;
    {
        std::lock_guard lk(mu_);
        media = std::move(media_);
    }
    media.reset();  // joins its thread outside our lock
}

void FakeMirrorTV::record(std::string event) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(event));
    eventTimes_.push_back(Dispatch::now());
}

double FakeMirrorTV::eventTime(const std::string& event) const {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < events_.size(); ++i)
        if (events_[i] == event) return eventTimes_[i];
    return 0;
}

json FakeMirrorTV::receiverStatus(bool withApp, int64_t requestId) const {
    json apps = json::array();
    if (withApp)
        apps.push_back({{"appId", "0F5096E8"},
                        {"displayName", "Chrome Mirroring"},
                        {"sessionId", kSessionId},
                        {"transportId", kTransportId},
                        {"isIdleScreen", false}});
    return {{"type", "RECEIVER_STATUS"},
            {"requestId", requestId},
            {"status", {{"applications", apps}, {"volume", {{"level", 1.0}, {"muted", false}}}}}};
}

void FakeMirrorTV::onLaunch(const CastMessage& m, const json& payload) {
    if (options_.launchReply) {
        if (!options_.launchReply->is_null()) tv_.reply(m, *options_.launchReply);
        return;
    }
    // A real receiver first reports the idle screen, then the launched application.
    tv_.reply(m, receiverStatus(false, 0));
    tv_.reply(m, receiverStatus(true, payload.value("requestId", 0)));
}

void FakeMirrorTV::onOffer(const CastMessage& m, const json& payload) {
    json offer = payload.value("offer", json::object());
    json streams = offer.value("supportedStreams", json::array());
    auto media = std::make_unique<RtpTestReceiver>(tv_.host(), 0);
    json indexes = json::array(), ssrcs = json::array();
    for (const json& s : streams) {
        std::string type = s.value("type", std::string());
        bool video = type == "video_source";
        if (!video && !(type == "audio_source" && options_.acceptAudio)) continue;
        RtpTestReceiver::Stream st;
        st.ssrc = s.value("ssrc", 0u);
        st.receiverSsrc = video ? kVideoReceiverSsrc : kAudioReceiverSsrc;
        st.aesKey = keyFromHex(s, "aesKey");
        st.ivMask = keyFromHex(s, "aesIvMask");
        media->addStream(st);
        indexes.push_back(s.value("index", 0));
        ssrcs.push_back(st.receiverSsrc);
        std::lock_guard lk(mu_);
        (video ? videoSsrc_ : audioSsrc_) = st.ssrc;
    }
    media->setAutoFeedback(true);
    media->setAutoReports(true);
    if (options_.dropEvery > 0) {
        int every = options_.dropEvery;
        media->setDropRule([this, every](const RtpTestReceiver::PacketRecord& p) {
            if (p.repeat) return false;
            return ++mediaPackets_ % size_t(every) == 0;  // receive thread only
        });
    }
    media->setOnFrame([this](const RtpTestReceiver::Frame& f) {
        std::lock_guard lk(mu_);
        if (f.ssrc == videoSsrc_) {
            video_.push_back(f);
            if (h264_) {
                std::fwrite(f.data.data(), 1, f.data.size(), h264_.get());
                std::fflush(h264_.get());  // readable while the TV still runs
            }
        } else {
            audio_.push_back(f);
        }
    });
    uint16_t port = media->port();
    {
        std::lock_guard lk(mu_);
        offer_ = payload;
        media_ = std::move(media);
    }
    json answer = options_.answer ? options_.answer(payload, port)
                                  : json{{"type", "ANSWER"},
                                         {"seqNum", payload.value("seqNum", 0)},
                                         {"result", "ok"},
                                         {"answer",
                                          {{"castMode", "mirroring"},
                                           {"udpPort", port},
                                           {"sendIndexes", indexes},
                                           {"ssrcs", ssrcs},
                                           {"receiverRtcpEventLog", json::array()}}}};
    if (answer.is_null()) return;
    answerTime_ = Dispatch::now();
    record("ANSWER sent");
    tv_.reply(m, answer);
}

std::vector<std::string> FakeMirrorTV::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

bool FakeMirrorTV::waitForEvent(const std::string& event, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : events())
            if (e == event) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

json FakeMirrorTV::offer() const {
    std::lock_guard lk(mu_);
    return offer_;
}

RtpTestReceiver* FakeMirrorTV::media() const {
    std::lock_guard lk(mu_);
    return media_.get();
}

uint32_t FakeMirrorTV::videoSsrc() const {
    std::lock_guard lk(mu_);
    return videoSsrc_;
}

uint32_t FakeMirrorTV::audioSsrc() const {
    std::lock_guard lk(mu_);
    return audioSsrc_;
}

std::vector<RtpTestReceiver::Frame> FakeMirrorTV::videoFrames() const {
    std::lock_guard lk(mu_);
    return video_;
}

std::vector<RtpTestReceiver::Frame> FakeMirrorTV::audioFrames() const {
    std::lock_guard lk(mu_);
    return audio_;
}

bool FakeMirrorTV::waitForVideoFrames(size_t count, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lk(mu_);
            if (video_.size() >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool FakeMirrorTV::requestKeyFrame() {
    RtpTestReceiver* m = media();
    return m && m->sendPictureLoss(videoSsrc());
}

std::string FakeMirrorTV::senderId() const {
    std::lock_guard lk(mu_);
    return senderId_;
}

void FakeMirrorTV::closeApplicationByStatus() {
    tv_.send(CastNamespace::receiver, "receiver-0", senderId(), receiverStatus(false, 0));
}

void FakeMirrorTV::closeApplicationByClose() {
    tv_.send(CastNamespace::connection, kTransportId, senderId(), {{"type", "CLOSE"}});
}

}  // namespace mira::test
