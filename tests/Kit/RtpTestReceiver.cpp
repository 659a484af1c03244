/*
 * Binds a UDP socket and runs one receive thread that turns datagrams into packet records,
 * decrypted frames and RTCP replies. Each datagram is handled under mu_, which guards the state
 * shared with the test's own thread; the frames and replies it yields are gathered in an Outgoing
 * and delivered only once the lock is released. Media packets pass the drop rule and then
 * per-stream reassembly, whose checkpoint drives the automatic feedback. Add a stream before its
 * packets arrive, or they are recorded but not reassembled.
 */
#include "RtpTestReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "Platform/Net/AesCtr.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira::test {

namespace {
// The full id nearest to `last` whose low 8 bits are b (the first frame of a stream is 0..255).
int64_t widenNear(uint8_t b, int64_t last) {
    if (last < 0) return b;
    // The result lies between last - 127 and last + 128. After 255, byte 3 first gives 3, too far
    // behind, and becomes 259; after 256, byte 250 gives 506 and falls back to 250.
    int64_t id = (last & ~int64_t(0xFF)) | b;
    if (id > last + 128) id -= 256;
    if (id <= last - 128) id += 256;
    return id;
}
}  // namespace

RtpTestReceiver::RtpTestReceiver(std::string host, uint16_t port) : host_(std::move(host)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("test receiver: socket() failed");
    int size = 8 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only numeric IPv4 text passes inet_pton; host names are not resolved. The socket is closed
    // here because a throwing constructor never runs the destructor.
    if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("test receiver: cannot bind " + host_ + ":" + std::to_string(port));
    }
    // Asks the kernel for the bound port, so port() gives the real number when 0 was passed.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
}

RtpTestReceiver::~RtpTestReceiver() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
    ::close(fd_);
}

void RtpTestReceiver::addStream(const Stream& stream) {
    std::lock_guard lk(mu_);
    streams_[stream.ssrc].keys = stream;
}

void RtpTestReceiver::setDropRule(DropRule rule) {
    std::lock_guard lk(mu_);
    drop_ = std::move(rule);
}

void RtpTestReceiver::setAutoFeedback(bool on) {
    std::lock_guard lk(mu_);
    autoFeedback_ = on;
}

void RtpTestReceiver::setAutoReports(bool on) {
    std::lock_guard lk(mu_);
    autoReports_ = on;
}

void RtpTestReceiver::setOnFrame(std::function<void(const Frame&)> callback) {
    std::lock_guard lk(mu_);
    onFrame_ = std::move(callback);
}

void RtpTestReceiver::setPeer(const std::string& host, uint16_t port) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) throw std::runtime_error("test receiver: bad peer " + host);
    std::lock_guard lk(mu_);
    hasPeer_ = true;
    peerAddr_ = a.s_addr;
    peerPort_ = htons(port);
}

bool RtpTestReceiver::sendRaw(std::span<const uint8_t> d) {
    sockaddr_in to{};
    {
        // Held only to copy the peer. The mutex is not recursive, so a caller must release mu_
        // before calling this.
        std::lock_guard lk(mu_);
        if (!hasPeer_) return false;
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = peerAddr_;
        to.sin_port = peerPort_;
    }
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(d.size());
}

bool RtpTestReceiver::sendPictureLoss(uint32_t mediaSsrc) {
    Bytes b;
    {
        std::lock_guard lk(mu_);
        rtcp::appendPictureLoss(b, streams_[mediaSsrc].keys.receiverSsrc, mediaSsrc);
    }
    return sendRaw(b);
}

bool RtpTestReceiver::sendCastFeedback(uint32_t mediaSsrc, uint8_t checkpoint, std::vector<rtcp::Loss> losses,
                                       uint16_t targetDelayMs) {
    Bytes b;
    {
        std::lock_guard lk(mu_);
        rtcp::appendCastFeedback(b, streams_[mediaSsrc].keys.receiverSsrc, mediaSsrc, checkpoint, targetDelayMs,
                                 losses);
    }
    return sendRaw(b);
}

bool RtpTestReceiver::sendReceiverReport(uint32_t mediaSsrc, uint32_t lsr, uint32_t dlsr) {
    Bytes b;
    rtcp::ReportBlock block;
    block.ssrc = mediaSsrc;
    block.lsr = lsr;
    block.dlsr = dlsr;
    {
        std::lock_guard lk(mu_);
        rtcp::appendReceiverReport(b, streams_[mediaSsrc].keys.receiverSsrc, std::span(&block, 1));
    }
    return sendRaw(b);
}

void RtpTestReceiver::loop() {
    uint8_t buffer[65536];
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT because poll can report a datagram that the kernel then discards, and a
        // blocking read would keep the loop from seeing stop_.
        ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        Outgoing out;
        std::function<void(const Frame&)> onFrame;
        {
            std::lock_guard lk(mu_);
            ++datagrams_;
            // Like a TV, answer whoever sends the stream.
            hasPeer_ = true;
            peerAddr_ = from.sin_addr.s_addr;
            peerPort_ = from.sin_port;
            handle(std::span<const uint8_t>(buffer, size_t(n)), out);
            onFrame = onFrame_;
        }
        cv_.notify_all();
        if (onFrame)
            for (auto& f : out.frames) onFrame(f);
        for (auto& r : out.rtcp) sendRaw(r);
    }
}

void RtpTestReceiver::handle(std::span<const uint8_t> d, Outgoing& out) {
    if (auto packet = rtp::parsePacket(d)) {
        handleMedia(*packet, out);
        return;
    }
    struct Reports : rtcp::Visitor {
        std::vector<rtcp::SenderReport> got;
        void senderReport(const rtcp::SenderReport& sr) override { got.push_back(sr); }
    } reports;
    rtcp::parse(d, reports);
    for (auto& sr : reports.got) {
        senderReports_.push_back(sr);
        // Stays index for index with senderReports_, which senderHostTime relies on.
        senderReportArrivals_.push_back(Dispatch::now());
        auto it = streams_.find(sr.ssrc);
        if (!autoReports_ || it == streams_.end()) continue;
        rtcp::ReportBlock block;
        block.ssrc = sr.ssrc;
        block.lsr = rtcp::ntpMiddle(sr.ntp);
        Bytes b;
        rtcp::appendReceiverReport(b, it->second.keys.receiverSsrc, std::span(&block, 1));
        out.rtcp.push_back(std::move(b));
    }
}

void RtpTestReceiver::handleMedia(const rtp::Packet& p, Outgoing& out) {
    auto it = streams_.find(p.ssrc);
    PacketRecord rec;
    rec.ssrc = p.ssrc;
    rec.packetId = p.packetId;
    rec.maxPacketId = p.maxPacketId;
    rec.seq = p.seq;
    rec.rtpTimestamp = p.rtpTimestamp;
    rec.payloadType = p.payloadType;
    rec.flags = p.flags;
    rec.referenceId = p.referenceId;
    rec.marker = p.marker;
    rec.size = p.payload.size() + rtp::kHeader;
    // A stream that was not added has no frame history to widen from: the record keeps the 8-bit
    // id, and the drop rule is not asked.
    if (it == streams_.end()) {
        rec.frameId = p.frameId;
        packets_.push_back(rec);
        return;
    }
    StreamState& s = it->second;
    const int64_t id = widenNear(p.frameId, s.lastFrameId);
    rec.frameId = id;
    // Noted before the drop rule runs, so a rule can drop a packet's first copy and let the resend
    // through.
    rec.repeat = !s.seen.insert({id, p.packetId}).second;
    // The rule runs under mu_, so it must not call receiver methods that take the lock.
    rec.dropped = drop_ && drop_(rec);
    packets_.push_back(rec);
    if (rec.dropped) return;
    // Dropped packets do not move this, so feedback reports a wholly dropped frame only once a
    // packet of a later frame is kept.
    s.lastFrameId = std::max(s.lastFrameId, id);

    bool completed = false;
    // Ids up to the checkpoint are removed from complete, so both tests are needed to ignore
    // resends of a finished frame.
    if (!s.complete.count(id) && id > s.checkpoint && p.packetId <= p.maxPacketId) {
        Partial& f = s.partial[id];
        f.maxPacketId = p.maxPacketId;
        f.keyframe = p.keyframe();
        f.referenceId = p.referenceId;
        f.rtpTimestamp = p.rtpTimestamp;
        f.payloadType = p.payloadType;
        f.payloads[p.packetId].assign(p.payload.begin(), p.payload.end());
        // Payloads are keyed by packet id, so a duplicate overwrites instead of adding: with
        // maxPacketId 2 the frame is whole at three distinct ids, 0 to 2.
        if (f.payloads.size() == size_t(f.maxPacketId) + 1) {
            Frame frame;
            frame.ssrc = p.ssrc;
            frame.frameId = id;
            frame.keyframe = f.keyframe;
            frame.referenceId = f.referenceId;
            frame.rtpTimestamp = f.rtpTimestamp;
            frame.payloadType = f.payloadType;
            frame.packets = f.payloads.size();
            frame.arrival = Dispatch::now();
            // The map yields payloads in packet order whatever order they came in. They are joined
            // before decryption because one CTR key stream, with its IV made from the frame id,
            // covers the whole frame.
            for (auto& [pid, bytes] : f.payloads) frame.data.insert(frame.data.end(), bytes.begin(), bytes.end());
            AesCtr cipher(s.keys.aesKey);
            cipher.crypt(rtp::frameIv(s.keys.ivMask, id), frame.data);
            s.partial.erase(id);
            // The checkpoint then absorbs each consecutive finished frame. With checkpoint 3 and
            // frame 5 already complete, finishing frame 4 moves it to 5 and leaves the set empty.
            s.complete.insert(id);
            while (s.complete.count(s.checkpoint + 1)) s.complete.erase(++s.checkpoint);
            frames_.push_back(frame);
            out.frames.push_back(std::move(frame));
            completed = true;
        }
    }
    if (autoFeedback_ && (completed || p.marker)) out.rtcp.push_back(feedbackFor(s));
}

Bytes RtpTestReceiver::feedbackFor(StreamState& s) const {
    std::vector<rtcp::Loss> losses;
    // The newest frame is left out, as its packets may still be on the way. With checkpoint 4,
    // newest frame 7, packets 0 and 2 of frame 5 (maxPacketId 2) and nothing of frame 6, the
    // losses are packet 1 of frame 5 and the whole of frame 6.
    for (int64_t id = s.checkpoint + 1; id < s.lastFrameId && losses.size() < 255; ++id) {
        if (s.complete.count(id)) continue;
        auto it = s.partial.find(id);
        if (it == s.partial.end()) {
            losses.push_back({uint8_t(id), rtcp::kWholeFrame, 0});
            continue;
        }
        // The counter is wider than the 16-bit packet id, so a maxPacketId of 65535 cannot make it
        // wrap and loop on.
        for (uint32_t pid = 0; pid <= it->second.maxPacketId && losses.size() < 255; ++pid)
            if (!it->second.payloads.count(uint16_t(pid))) losses.push_back({uint8_t(id), uint16_t(pid), 0});
    }
    Bytes b;
    // Before frame 0 is complete the checkpoint is -1, which goes out as 255.
    rtcp::appendCastFeedback(b, s.keys.receiverSsrc, s.keys.ssrc, uint8_t(s.checkpoint), 100, losses);
    return b;
}

std::optional<RtpTestReceiver::Frame> RtpTestReceiver::nextFrame(double timeoutSeconds) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::duration<double>(timeoutSeconds), [&] { return popped_ < frames_.size(); }))
        return std::nullopt;
    // Popping only advances an index, so frames() still lists what was popped.
    return frames_[popped_++];
}

std::vector<RtpTestReceiver::Frame> RtpTestReceiver::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}

std::vector<RtpTestReceiver::PacketRecord> RtpTestReceiver::packets() const {
    std::lock_guard lk(mu_);
    return packets_;
}

std::vector<rtcp::SenderReport> RtpTestReceiver::senderReports() const {
    std::lock_guard lk(mu_);
    return senderReports_;
}

std::optional<double> RtpTestReceiver::senderHostTime(uint32_t ssrc, uint32_t rtpTimestamp, double rtpRate) const {
    auto seconds = [](uint64_t ntp) { return double(ntp >> 32) + double(ntp & 0xFFFFFFFFu) / 4294967296.0; };
    std::lock_guard lk(mu_);
    std::optional<double> offset;  // sender NTP seconds minus host seconds
    const rtcp::SenderReport* report = nullptr;
    for (size_t i = 0; i < senderReports_.size(); ++i) {
        const auto& sr = senderReports_[i];
        const double o = seconds(sr.ntp) - senderReportArrivals_[i];
        // Transit delay lowers the difference, so the largest one comes from the fastest report,
        // on whichever stream. NTP 1000.0 arriving at 10.2 gives 989.8 and NTP 1005.0 arriving at
        // 15.1 gives 989.9, so 989.9 is kept.
        if (!offset || o > *offset) offset = o;
        if (sr.ssrc == ssrc) report = &sr;
    }
    if (!report) return std::nullopt;
    // The signed difference also covers times before the report. Timestamp 5 against a report at
    // 4294967291 gives 10 ticks, not a huge negative step.
    const auto ticks = int32_t(rtpTimestamp - report->rtpTime);  // RTP time wraps
    return seconds(report->ntp) + double(ticks) / rtpRate - *offset;
}

size_t RtpTestReceiver::datagrams() const {
    std::lock_guard lk(mu_);
    return datagrams_;
}

bool RtpTestReceiver::waitUntil(const std::function<bool()>& condition, double timeoutSeconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lk(mu_);
        // A notification that falls between the check and this wait is missed, but costs at most
        // about 5 ms.
        cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
}

}  // namespace mira::test
