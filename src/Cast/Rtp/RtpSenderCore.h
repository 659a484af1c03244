#pragma once
// The state of one RTP stream without sockets, queues or clocks: frame numbering, packets kept
// for retransmission, RTCP reactions and the periodic tick. Every call takes "now" (host
// seconds) and writes through an RtpOutput, so it runs alike on a queue and in a test.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Cast/Rtp/Rtcp.h"
#include "Cast/Rtp/RtpPacketizer.h"
#include "Platform/Net/AesCtr.h"
#include "Support/Util.h"

namespace mira {

struct RtpStats {
    int64_t framesSent = 0;
    int64_t packetsSent = 0;  // every transmission, resends included
    int64_t bytesSent = 0;    // headers included
    int64_t retransmits = 0;  // resends, keep-alive resends included
    int64_t keyRequests = 0;  // picture-loss indications that asked for a key frame
    double rttMs = 0;         // smoothed; 0 until measured
    int64_t inFlight = 0;     // frames sent and not yet acknowledged

    bool operator==(const RtpStats&) const = default;
};

struct RtpStreamConfig {
    std::string label;  // "video" or "audio"
    uint32_t ssrc = 0;
    uint32_t receiverSsrc = 0;
    rtp::Key aesKey{};
    rtp::Key ivMask{};
    uint8_t payloadType = 0;
    MediaClock clock;
    double rtpRate = 90000;
    int maxUnacked = 8;
};

// Where the core's datagrams go. An output may hold datagrams back to send them together:
// they stay valid and unchanged until its flush() or pace(), which the core calls before it
// returns from each operation.
class RtpOutput {
public:
    virtual ~RtpOutput() = default;
    virtual void transmit(std::span<const uint8_t> datagram) = 0;
    // The short pause after every 64 packets of a frame; what was held back goes first.
    virtual void pace() = 0;
    virtual void flush() {}
};

class RtpSenderCore {
public:
    // The 8-bit frame id on the wire names a frame unambiguously only within a short window:
    // no stream ever has more frames than this unacknowledged.
    static constexpr int64_t kWindow = 120;
    static constexpr double kTickInterval = 0.025;
    static constexpr double kReportInterval = 0.5;
    static constexpr double kKeepAliveAfter = 0.12;
    static constexpr double kMinResendWait = 0.008;
    static constexpr size_t kPacketsPerPause = 64;

    RtpSenderCore(RtpStreamConfig config, RtpOutput& output, double now, uint16_t firstSeq);
    RtpSenderCore(const RtpSenderCore&) = delete;
    RtpSenderCore& operator=(const RtpSenderCore&) = delete;

    // Numbers, encrypts, packetises and transmits one frame. Returns false, dropping it, when
    // kWindow frames are unacknowledged or the frame is too large for 16-bit packet ids.
    bool sendFrame(std::span<const uint8_t> frame, bool keyframe, uint32_t rtpTimestamp, double now);
    // Reacts to one datagram from the TV; returns how many key frames it asks for (0 or 1).
    int handleRtcp(std::span<const uint8_t> datagram, double now);
    // The 25 ms tick: sender reports every 0.5 s and the keep-alive resend.
    void tick(double now);
    // The earliest time at which tick() can send anything, as things stand; +inf while only a
    // new frame can make a tick do something. A tick before it sends nothing and changes nothing.
    double tickDue() const;
    // The tick of the 25 ms grid that starts at `origin` which must run next, after the one at
    // or before `now`, for a sender that leaves out the ticks that would do nothing: the first
    // at or after tickDue(). +inf when none is due.
    double nextTick(double origin, double now) const;

    bool canAcceptFrame() const { return inFlight() < limit(); }
    RtpStats stats() const;

    int64_t nextFrameId() const { return nextFrameId_; }
    int64_t checkpoint() const { return checkpoint_; }
    int64_t inFlight() const { return nextFrameId_ - 1 - checkpoint_; }
    // The most frames unacknowledged at once; fixed for the stream's life.
    int64_t limit() const;
    const RtpStreamConfig& config() const { return config_; }

    // The full id at or above lo and at or below hi whose low 8 bits are b, or -1.
    static int64_t widen(uint8_t b, int64_t lo, int64_t hi);

private:
    struct SentFrame {
        int64_t id = -1;  // -1: slot free
        Bytes buffer;     // packets back to back
        size_t count = 0;
        std::vector<double> lastSent;
    };
    class Walker;

    SentFrame* kept(int64_t id);
    const SentFrame* kept(int64_t id) const;
    void release(SentFrame& f);
    void acknowledge(int64_t upTo, double now);
    void transmit(SentFrame& f, size_t i, double now);
    void sendSenderReport(double now);
    void onReceiverReport(uint32_t lsr, uint32_t dlsr, double now);
    bool onPictureLoss();
    void onCastFeedback(const rtcp::CastFeedback& fb, double now);

    RtpStreamConfig config_;
    RtpOutput& out_;
    AesCtr cipher_;
    uint16_t seq_;
    int64_t nextFrameId_ = 0;
    int64_t checkpoint_ = -1;
    std::array<SentFrame, 128> frames_;  // by id modulo 128; never more than kWindow in use
    bool reported_ = false;
    double lastSR_ = 0;
    double lastProgress_;
    double lastKick_ = 0;
    std::vector<std::pair<uint32_t, double>> srTimes_;
    Bytes report_;  // the last sender report, kept until the output has sent it
    int debugCount_ = 0;
    bool windowFullLogged_ = false;
    // A picture-loss indication stays answered until the key frame sent for it is acknowledged.
    bool keyRequestOpen_ = false;
    int64_t keyFrameForRequest_ = -1;
    RtpStats stats_;
};

}  // namespace mira
