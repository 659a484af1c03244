/*
 * Plays the mirroring receiver from OFFER to decoded frames. An OFFER makes onOffer build an RTP
 * receiver with the offered keys, publish it in media_ and only then send the ANSWER with its UDP
 * port. Complete frames then arrive through a callback, which sorts them into video and audio and
 * appends video to the H.264 file. mu_ guards what the callbacks share with the test's thread; the
 * two times are atomics instead.
 */
#include "Kit/FakeMirrorTV.h"

#include <cstdio>
#include <thread>

#include "Cast/Mirror/MirrorOffer.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira::test {

using nlohmann::json;

namespace {

// Two hex digits make one byte: "0aff" gives 0x0a, 0xff. A short or absent field leaves the
// remaining bytes zero, digits beyond the key's size are ignored, and so is an odd last digit.
rtp::Key keyFromHex(const json& offerStream, const char* field) {
    rtp::Key k{};
    std::string text = offerStream.value(field, std::string());
    for (size_t i = 0; i < k.size() && 2 * i + 1 < text.size(); ++i)
        k[i] = uint8_t(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return k;
}

}  // namespace

FakeMirrorTV::FakeMirrorTV(Options options)
    : options_(std::move(options)),
      app_({kMirroringAppId, "Chrome Mirroring", kSessionId, kTransportId}, {options_.host, options_.launchReply},
           {CastNamespace::connection, CastNamespace::receiver, CastNamespace::webrtc},
           [this](const std::string& type, const CastMessage& m, const json& payload) {
               if (type == "OFFER") onOffer(m, payload);
               if (type == "GET_CAPABILITIES")
                   app_.tv().reply(m, {{"type", "CAPABILITIES_RESPONSE"},
                                       {"seqNum", payload.value("seqNum", 0)},
                                       {"capabilities", {{"mediaCaps", json::array({"video", "audio"})}}}});
               if (type == "STOP") stopTime_ = Dispatch::now();
           }) {
    // Mode "wb" empties a recording left from before.
    if (!options_.h264File.empty()) h264_.reset(std::fopen(options_.h264File.c_str(), "wb"));
}

// The frame callback locks mu_, so joining the receive thread with the lock held could deadlock.
// The receiver is therefore moved out first and destroyed afterwards.
FakeMirrorTV::~FakeMirrorTV() {
    std::unique_ptr<RtpTestReceiver> media;
    {
        std::lock_guard lk(mu_);
        media = std::move(media_);
    }
    media.reset();  // joins its thread outside our lock
}

void FakeMirrorTV::onOffer(const CastMessage& m, const json& payload) {
    json offer = payload.value("offer", json::object());
    json streams = offer.value("supportedStreams", json::array());
    // Port 0 asks for any free port; port() below tells which one the ANSWER has to name.
    auto media = std::make_unique<RtpTestReceiver>(app_.tv().host(), 0);
    json indexes = json::array(), ssrcs = json::array();
    for (const json& s : streams) {
        std::string type = s.value("type", std::string());
        bool video = type == "video_source";
        // A skipped stream adds to neither list, so indexes and ssrcs stay in step. With audio at
        // index 0, video at index 1 and acceptAudio false, the ANSWER has sendIndexes [1] and the
        // video receiver's SSRC alone.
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
        // With every = 3 the first transmissions numbered 3, 6, 9 and so on are dropped. Repeats
        // are neither counted nor dropped, so a retransmission of a lost packet gets through.
        media->setDropRule([this, every](const RtpTestReceiver::PacketRecord& p) {
            if (p.repeat) return false;
            return ++mediaPackets_ % size_t(every) == 0;  // receive thread only
        });
    }
    media->setOnFrame([this](const RtpTestReceiver::Frame& f) {
        std::lock_guard lk(mu_);
        // Any frame that does not carry the video SSRC counts as audio. The SSRCs were stored
        // above, before this callback was set.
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
        // Published before the ANSWER goes out, so a test that sees the ANSWER finds offer() and
        // media() filled.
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
    // With no answer wanted, neither the time nor the event is recorded, though the receiver
    // already exists and media() returns it.
    if (answer.is_null()) return;
    // Time and event are set before sending, so whatever the sender does in response comes later
    // than answerTime().
    answerTime_ = Dispatch::now();
    app_.record("ANSWER sent");
    app_.tv().reply(m, answer);
}

json FakeMirrorTV::offer() const {
    std::lock_guard lk(mu_);
    return offer_;
}

// The pointer stays owned by this object and must not be used after it is destroyed or another
// OFFER has replaced the receiver.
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

// Returns a copy, since the receive side may append while the test looks at the frames.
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
    // Polls every 5 ms and sleeps without the lock, so that frames can be added meanwhile. With
    // seconds at 0 the frames are not looked at and the result is false, even for count 0.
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
    // False before an OFFER has set up the receiver; otherwise the result of sending.
    return m && m->sendPictureLoss(videoSsrc());
}

}  // namespace mira::test
