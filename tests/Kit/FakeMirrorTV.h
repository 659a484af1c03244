#pragma once
// A Cast TV for end-to-end mirroring tests: the fake TV's control channel answers LAUNCH with
// the mirroring application and OFFER with an ANSWER like a real receiver, then receives the
// RTP streams on its own loopback address, decrypts and reassembles the frames, sends receiver
// reports and Cast feedback, drops packets and asks for key frames on request, and writes the
// received H.264 to a file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/FakeReceiverApp.h"
#include "Kit/RtpTestReceiver.h"

namespace mira::test {

class FakeMirrorTV {
public:
    static constexpr const char* kTransportId = "web-7";
    static constexpr const char* kSessionId = "mirror-session-1";
    static constexpr uint32_t kVideoReceiverSsrc = 0x0BADC0DE;
    static constexpr uint32_t kAudioReceiverSsrc = 0x0A0D10;

    struct Options {
        std::string host;  // empty: a loopback address of its own, port 8009
        // How the TV answers LAUNCH: absent = RECEIVER_STATUS with the mirroring application;
        // otherwise this payload is sent back instead (LAUNCH_ERROR, …); null = no answer at all.
        std::optional<nlohmann::json> launchReply;
        // How the TV answers OFFER: absent = "ok" taking every offered stream (audio only when
        // acceptAudio); a function to build the ANSWER from the OFFER; null result = no answer.
        std::function<nlohmann::json(const nlohmann::json& offer, uint16_t udpPort)> answer;
        bool acceptAudio = true;
        // Drop the first transmission of every Nth media packet (0: none).
        int dropEvery = 0;
        // Where to write the received H.264 (Annex B, in frame order); empty: nowhere.
        std::filesystem::path h264File;
    };

    FakeMirrorTV() : FakeMirrorTV(Options{}) {}
    explicit FakeMirrorTV(Options options);
    ~FakeMirrorTV();
    FakeMirrorTV(const FakeMirrorTV&) = delete;
    FakeMirrorTV& operator=(const FakeMirrorTV&) = delete;

    const std::string& host() const { return app_.tv().host(); }
    Endpoint endpoint() const { return app_.tv().endpoint(); }
    FakeTV& control() { return app_.tv(); }

    // What happened on the control channel, in order: the received message types
    // ("CONNECT", "LAUNCH", "OFFER", "GET_CAPABILITIES", "STOP", …) and "ANSWER sent".
    std::vector<std::string> events() const { return app_.events(); }
    bool waitForEvent(const std::string& event, double seconds = 15) const { return app_.waitForCount(event, 1, seconds); }
    // Host time (Dispatch clock) of the first such event; 0 when it did not happen.
    double eventTime(const std::string& event) const { return app_.eventTime(event); }
    // The OFFER as received (null before).
    nlohmann::json offer() const;
    // Host time (Dispatch clock) of the ANSWER, and of the STOP (0 before).
    double answerTime() const { return answerTime_.load(); }
    double stopTime() const { return stopTime_.load(); }

    // The media side (null before the OFFER was answered).
    RtpTestReceiver* media() const;
    uint32_t videoSsrc() const;
    uint32_t audioSsrc() const;  // 0 when no audio stream was taken
    // Complete frames received so far.
    std::vector<RtpTestReceiver::Frame> videoFrames() const;
    std::vector<RtpTestReceiver::Frame> audioFrames() const;
    bool waitForVideoFrames(size_t count, double seconds = 20) const;
    // Sends a picture-loss indication for the video stream now.
    bool requestKeyFrame();

    // The TV closes the mirroring application: RECEIVER_STATUS without it, or CLOSE from its transport.
    void closeApplicationByStatus() { app_.closeApplicationByStatus(); }
    void closeApplicationByClose() { app_.closeApplicationByClose(); }

private:
    void onOffer(const CastMessage& m, const nlohmann::json& payload);

    Options options_;
    mutable std::mutex mu_;
    nlohmann::json offer_;
    std::unique_ptr<RtpTestReceiver> media_;
    uint32_t videoSsrc_ = 0, audioSsrc_ = 0;
    std::vector<RtpTestReceiver::Frame> video_, audio_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> h264_{nullptr, &std::fclose};
    size_t mediaPackets_ = 0;
    std::atomic<double> answerTime_{0}, stopTime_{0};
    // Last, so it is destroyed first: its threads run the handlers that use everything above.
    FakeReceiverApp app_;
};

}  // namespace mira::test
