#pragma once
// The TV's end of a mirroring stream for tests: a UDP socket on a loopback address that
// receives the Cast RTP packets, decrypts each frame with the offered key and IV mask,
// reassembles frames by frame and packet id, and answers with scripted or automatic RTCP
// (receiver reports, picture-loss indications, Cast feedback). It can drop packets on purpose.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Cast/Rtp/Rtcp.h"
#include "Cast/Rtp/RtpPacketizer.h"
#include "Support/Util.h"

namespace mira::test {

class RtpTestReceiver {
public:
    // One stream as offered to the TV: the sender's SSRC and keys, and the TV's own SSRC for it.
    struct Stream {
        uint32_t ssrc = 0;
        uint32_t receiverSsrc = 0;
        rtp::Key aesKey{};
        rtp::Key ivMask{};
    };

    // A complete frame, decrypted.
    struct Frame {
        uint32_t ssrc = 0;
        int64_t frameId = 0;  // widened from the 8-bit id on the wire
        bool keyframe = false;
        uint8_t referenceId = 0;
        uint32_t rtpTimestamp = 0;
        uint8_t payloadType = 0;
        size_t packets = 0;
        Bytes data;
        double arrival = 0;  // host clock (Dispatch::now) when its last packet arrived
    };

    // Every media packet that arrived, in order (dropped ones too, marked).
    struct PacketRecord {
        uint32_t ssrc = 0;
        int64_t frameId = 0;
        uint16_t packetId = 0;
        uint16_t maxPacketId = 0;
        uint16_t seq = 0;
        uint32_t rtpTimestamp = 0;
        uint8_t payloadType = 0;
        uint8_t flags = 0;
        uint8_t referenceId = 0;
        bool marker = false;
        size_t size = 0;
        bool repeat = false;   // this packet of this frame had arrived before (kept or dropped)
        bool dropped = false;  // thrown away by the drop rule
    };
    // Return true to drop the packet (as if the network lost it).
    using DropRule = std::function<bool(const PacketRecord&)>;

    // Binds host (a 127.0.0.N address) and port (0: any free port). Throws std::runtime_error.
    explicit RtpTestReceiver(std::string host = "127.0.0.1", uint16_t port = 0);
    ~RtpTestReceiver();
    RtpTestReceiver(const RtpTestReceiver&) = delete;
    RtpTestReceiver& operator=(const RtpTestReceiver&) = delete;

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }

    void addStream(const Stream& stream);
    void setDropRule(DropRule rule);
    // After each completed frame or last packet: Cast feedback with the checkpoint (highest frame
    // complete with all before it) and a loss field for every missing packet before the newest frame.
    void setAutoFeedback(bool on);
    // After each sender report: a receiver report echoing it (DLSR 0).
    void setAutoReports(bool on);
    // Called on the receive thread for each completed frame.
    void setOnFrame(std::function<void(const Frame&)> callback);

    // RTCP toward the sender (to the address the last datagram came from, or setPeer's).
    void setPeer(const std::string& host, uint16_t port);
    bool sendRaw(std::span<const uint8_t> datagram);
    bool sendPictureLoss(uint32_t mediaSsrc);
    bool sendCastFeedback(uint32_t mediaSsrc, uint8_t checkpoint, std::vector<rtcp::Loss> losses = {},
                          uint16_t targetDelayMs = 100);
    bool sendReceiverReport(uint32_t mediaSsrc, uint32_t lsr, uint32_t dlsr);

    // Completed frames in arrival order; nextFrame pops the oldest not yet popped.
    std::optional<Frame> nextFrame(double timeoutSeconds);
    std::vector<Frame> frames() const;
    std::vector<PacketRecord> packets() const;
    std::vector<rtcp::SenderReport> senderReports() const;
    // The sender's host-clock time of an RTP time on stream `ssrc`, the way a TV maps it: through
    // that stream's sender reports, which pair RTP times with the sender's NTP time. NTP becomes
    // host time by the offset of the report that took the least time to arrive (the sender and
    // this receiver share the machine's monotonic clock). Absent before the stream's first report.
    std::optional<double> senderHostTime(uint32_t ssrc, uint32_t rtpTimestamp, double rtpRate) const;
    size_t datagrams() const;
    // Polls `condition` (called without the receiver's lock) until true or the time-out (real time).
    bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds) const;

private:
    struct Partial {
        uint16_t maxPacketId = 0;
        bool keyframe = false;
        uint8_t referenceId = 0;
        uint32_t rtpTimestamp = 0;
        uint8_t payloadType = 0;
        std::map<uint16_t, Bytes> payloads;
    };
    struct StreamState {
        Stream keys;
        int64_t lastFrameId = -1;
        std::map<int64_t, Partial> partial;
        std::set<int64_t> complete;
        std::set<std::pair<int64_t, uint16_t>> seen;  // (frame, packet) that arrived, dropped or not
        int64_t checkpoint = -1;
    };
    struct Outgoing {
        std::vector<Frame> frames;
        std::vector<Bytes> rtcp;
    };

    void loop();
    void handle(std::span<const uint8_t> d, Outgoing& out);
    void handleMedia(const rtp::Packet& p, Outgoing& out);
    Bytes feedbackFor(StreamState& s) const;
    bool sendLocked(std::span<const uint8_t> d);

    std::string host_;
    uint16_t port_ = 0;
    int fd_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<uint32_t, StreamState> streams_;
    DropRule drop_;
    bool autoFeedback_ = false;
    bool autoReports_ = false;
    std::function<void(const Frame&)> onFrame_;
    bool hasPeer_ = false;
    uint32_t peerAddr_ = 0;
    uint16_t peerPort_ = 0;
    std::vector<Frame> frames_;
    size_t popped_ = 0;
    std::vector<PacketRecord> packets_;
    std::vector<rtcp::SenderReport> senderReports_;
    std::vector<double> senderReportArrivals_;  // host clock, one per report
    size_t datagrams_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace mira::test
