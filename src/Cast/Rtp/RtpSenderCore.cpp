/*
 * Numbers, encrypts and sends the frames of one stream, and keeps each until the TV's checkpoint
 * covers it. Frames live in a ring indexed by frame id; everything between the checkpoint and the
 * newest id is in flight. Incoming RTCP moves the checkpoint, triggers resends, measures the round
 * trip and reports key frame requests, while the tick repeats sender reports and prods a TV that
 * has gone quiet. Time is passed in by the caller, and there is no locking, so calls must be
 * serialised.
 */
#include "Cast/Rtp/RtpSenderCore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "Platform/Runtime/Log.h"

namespace mira {

namespace {
// A buffer this large (a key frame) is given back when its frame is freed, so that a burst of
// key frames does not leave every slot holding megabytes.
constexpr size_t kKeepCapacity = 512 * 1024;
}  // namespace

// Lives for one datagram and passes on only what names this stream's SSRC, since feedback for
// another stream may arrive on the same transport.
class RtpSenderCore::Walker : public rtcp::Visitor {
public:
    Walker(RtpSenderCore& core, double now) : core_(core), now_(now) {}
    void receiverReport(uint32_t, const rtcp::ReportBlock& b) override {
        if (b.ssrc == core_.config_.ssrc) core_.onReceiverReport(b.lsr, b.dlsr, now_);
    }
    void pictureLoss(uint32_t, uint32_t media) override {
        if (media == core_.config_.ssrc && core_.onPictureLoss()) ++requests;
    }
    void castFeedback(const rtcp::CastFeedback& fb) override {
        if (fb.mediaSsrc == core_.config_.ssrc) core_.onCastFeedback(fb, now_);
    }
    // Counts indications that opened a new request, not the repeats.
    int requests = 0;

private:
    RtpSenderCore& core_;
    double now_;
};

// Progress starts at the creation time, so the keep-alive delay is not already over when the first
// frame goes out. The report buffer fits one sender report: 4 header bytes and 24 of body.
RtpSenderCore::RtpSenderCore(RtpStreamConfig config, RtpOutput& output, double now, uint16_t firstSeq)
    : config_(std::move(config)), out_(output), cipher_(config_.aesKey), seq_(firstSeq), lastProgress_(now) {
    srTimes_.reserve(80);
    report_.reserve(28);
}

int64_t RtpSenderCore::limit() const { return std::min<int64_t>(config_.maxUnacked, kWindow); }

// Finds the newest id not above `hi` whose low byte is `b`, or -1 if it lies below `lo`. With hi =
// 261 and b = 254, 256 | 254 = 510 is too high, so the result is 254.
int64_t RtpSenderCore::widen(uint8_t b, int64_t lo, int64_t hi) {
    if (hi < lo || hi < 0) return -1;
    int64_t id = (hi & ~int64_t(0xFF)) | b;
    if (id > hi) id -= 256;
    return id >= lo ? id : -1;
}

// Ids that differ by the ring's size share a slot, so the stored id tells whether the frame is
// still there.
const RtpSenderCore::SentFrame* RtpSenderCore::kept(int64_t id) const {
    if (id < 0) return nullptr;
    const SentFrame& f = frames_[size_t(id) % frames_.size()];
    return f.id == id ? &f : nullptr;
}

RtpSenderCore::SentFrame* RtpSenderCore::kept(int64_t id) {
    return const_cast<SentFrame*>(std::as_const(*this).kept(id));
}

void RtpSenderCore::release(SentFrame& f) {
    f.id = -1;
    // Swapping with an empty buffer really frees the memory; clearing would keep the capacity.
    // Smaller buffers stay for the slot's next frame.
    if (f.buffer.capacity() > kKeepCapacity) Bytes().swap(f.buffer);
}

// Acknowledgement is cumulative: every frame up to `upTo` is freed. `upTo` must not lie below the
// checkpoint, which would otherwise move back.
void RtpSenderCore::acknowledge(int64_t upTo, double now) {
    for (int64_t id = checkpoint_ + 1; id <= upTo; ++id)
        if (SentFrame* f = kept(id)) release(*f);
    checkpoint_ = upTo;
    lastProgress_ = now;
}

bool RtpSenderCore::sendFrame(std::span<const uint8_t> frame, bool keyframe, uint32_t rtpTimestamp, double now) {
    const size_t n = rtp::packetCount(frame.size());
    if (n > rtp::kMaxPackets) {
        Log::info("[" + config_.label + "] dropped a frame of " + std::to_string(frame.size()) +
                  " bytes: too large to number its packets");
        return false;
    }
    // The 8-bit ids on the wire stay unambiguous only while the TV lags by fewer than kWindow
    // frames: beyond that a frame is dropped, not numbered. The session's flow limit keeps video
    // below it; audio, which has none, stops here until the TV acknowledges again.
    if (inFlight() >= kWindow) {
        if (!windowFullLogged_) {
            windowFullLogged_ = true;
            Log::info("[" + config_.label + "] " + std::to_string(kWindow) +
                      " frames unacknowledged: dropping frames until the TV catches up");
        }
        return false;
    }

    // The id is taken only after both checks, so a dropped frame leaves no gap in the numbering.
    const int64_t id = nextFrameId_++;
    SentFrame& f = frames_[size_t(id) % frames_.size()];
    f.id = id;
    rtp::FrameInfo info{id, keyframe, rtpTimestamp, config_.ssrc, config_.payloadType};
    f.count = rtp::packetize(f.buffer, frame, info, cipher_, config_.ivMask);
    f.lastSent.assign(f.count, 0.0);
    // The first key frame after a request counts as its answer; later ones do not replace it.
    if (keyframe && keyRequestOpen_ && keyFrameForRequest_ < 0) keyFrameForRequest_ = id;

    // The first report precedes the first media packet, giving the TV the pairing of NTP and RTP
    // time from the start.
    if (!reported_) sendSenderReport(now);
    if (id < 3 && Log::debugEnabled())
        Log::info("[" + config_.label + "] frame " + std::to_string(id) + " bytes=" + std::to_string(frame.size()) +
                  " rtp=" + std::to_string(rtpTimestamp) +
                  " nowRtp=" + std::to_string(config_.clock.rtp(now, config_.rtpRate)) + " pkts=" + std::to_string(n));

    for (size_t i = 0; i < f.count; ++i) {
        transmit(f, i, now);
        if (i % kPacketsPerPause == kPacketsPerPause - 1) out_.pace();
    }
    out_.flush();
    ++stats_.framesSent;
    return true;
}

void RtpSenderCore::transmit(SentFrame& f, size_t i, double now) {
    auto packet = rtp::packetAt(f.buffer, i);
    // A resent packet gets a fresh sequence number too; its frame and packet ids are what identify
    // it to the TV.
    rtp::stampSequence(packet, seq_++);
    f.lastSent[i] = now;
    out_.transmit(packet);
    ++stats_.packetsSent;
    stats_.bytesSent += int64_t(packet.size());
}

void RtpSenderCore::sendSenderReport(double now) {
    rtcp::SenderReport sr;
    sr.ssrc = config_.ssrc;
    sr.ntp = config_.clock.ntp(now);
    sr.rtpTime = config_.clock.rtp(now, config_.rtpRate);
    sr.packetCount = uint32_t(stats_.packetsSent);
    sr.octetCount = uint32_t(stats_.bytesSent);
    // The output may hold only a view of this buffer until it is flushed, so it must not be
    // refilled before then; callers flush before they return.
    report_.clear();
    rtcp::appendSenderReport(report_, sr);
    out_.transmit(report_);
    reported_ = true;
    lastSR_ = now;
    srTimes_.emplace_back(rtcp::ntpMiddle(sr.ntp), now);
    // Reports stay available for matching for at least 10 s; older ones are cleared out only once
    // 65 have gathered.
    if (srTimes_.size() >= 65)
        std::erase_if(srTimes_, [now](const auto& e) { return now - e.second >= 10.0; });
}

int RtpSenderCore::handleRtcp(std::span<const uint8_t> datagram, double now) {
    Walker walker(*this, now);
    rtcp::parse(datagram, walker);
    out_.flush();
    if (walker.requests) stats_.keyRequests += walker.requests;
    return walker.requests;
}

void RtpSenderCore::onReceiverReport(uint32_t lsr, uint32_t dlsr, double now) {
    // The newest report with that stamp (stamps repeat only after about 18 hours).
    auto it = std::find_if(srTimes_.rbegin(), srTimes_.rend(), [lsr](const auto& e) { return e.first == lsr; });
    if (it == srTimes_.rend()) return;
    // Sent at 100.000 s, echoed at 100.080 s with a `dlsr` of 3277 (about 50 ms) gives about 30
    // ms. With a previous value of 50 the smoothed result is 0.2 * 30 + 0.8 * 50 = 46.
    double rtt = (now - it->second - double(dlsr) / 65536.0) * 1000.0;
    if (rtt < 0 || rtt >= 5000) return;
    stats_.rttMs = stats_.rttMs == 0 ? rtt : 0.2 * rtt + 0.8 * stats_.rttMs;
}

// Returns true only for a new request. If frame 40 answers it, repeats are swallowed until the
// checkpoint reaches 40; the next indication then opens another.
bool RtpSenderCore::onPictureLoss() {
    // Receivers repeat the indication in every RTCP packet until the key frame is complete.
    if (keyRequestOpen_ && (keyFrameForRequest_ < 0 || keyFrameForRequest_ > checkpoint_)) return false;
    keyRequestOpen_ = true;
    keyFrameForRequest_ = -1;
    return true;
}

void RtpSenderCore::onCastFeedback(const rtcp::CastFeedback& fb, double now) {
    const int64_t latest = nextFrameId_ - 1;
    if (Log::debugEnabled() && debugCount_ < 15) {
        ++debugCount_;
        Log::info("[" + config_.label + "] feedback ck=" + std::to_string(fb.checkpoint) +
                  " nloss=" + std::to_string(fb.declaredLosses) + " delay=" + std::to_string(fb.targetDelayMs) +
                  " latest=" + std::to_string(latest) + " raw=" + hex(fb.body.first(std::min<size_t>(40, fb.body.size()))));
    }
    // Ids are widened only within the frames in flight: a stale checkpoint never reaches forward.
    int64_t ck = widen(fb.checkpoint, checkpoint_, latest);
    // Done before the losses are read, so that they are looked up only among frames after the new
    // checkpoint.
    if (ck > checkpoint_) acknowledge(ck, now);

    // Feedback can repeat a loss while the resend is still on its way, so a packet rests for 1.2
    // round trips, 120 ms at 100 ms, or the minimum if that is longer.
    const double wait = std::max(kMinResendWait, stats_.rttMs / 1000.0 * 1.2);
    for (size_t k = 0, n = fb.lossCount(); k < n; ++k) {
        rtcp::Loss loss = fb.loss(k);
        SentFrame* f = kept(widen(loss.frameId, checkpoint_ + 1, latest));
        // Losses in frames already acknowledged or never sent end here.
        if (!f) continue;
        auto resend = [&](size_t i) {
            // Packet ids come from the wire and may lie past the frame's end.
            if (i < f->count && now - f->lastSent[i] >= wait) {
                transmit(*f, i, now);
                ++stats_.retransmits;
            }
        };
        if (loss.packetId == rtcp::kWholeFrame) {
            for (size_t i = 0; i < f->count; ++i) resend(i);
        } else {
            resend(loss.packetId);
            // Packet id 10 with mask 0b101 asks for packets 10, 11 and 13.
            for (size_t bit = 0; bit < 8; ++bit)
                if (loss.mask & (1u << bit)) resend(size_t(loss.packetId) + 1 + bit);
        }
    }
}

void RtpSenderCore::tick(double now) {
    if (reported_ && now - lastSR_ >= kReportInterval) sendSenderReport(now);
    const int64_t latest = nextFrameId_ - 1;
    // With frames outstanding and no progress, the newest frame's last packet is sent again to
    // draw out feedback. `lastKick_` spaces these repeats, as `lastProgress_` does not move until
    // the TV acknowledges.
    if (checkpoint_ < latest && now - lastProgress_ > kKeepAliveAfter && now - lastKick_ > kKeepAliveAfter) {
        SentFrame* f = kept(latest);
        if (f && f->count > 0) {
            lastKick_ = now;
            transmit(*f, f->count - 1, now);
            ++stats_.retransmits;
        }
    }
    out_.flush();
}

// Mirrors the conditions in tick() and must change with them, or a tick is planned too late or for
// nothing. Infinity means nothing is due.
double RtpSenderCore::tickDue() const {
    // A little early: tick() compares differences of times, which may round the other way.
    constexpr double margin = 1e-6;
    double due = std::numeric_limits<double>::infinity();
    if (reported_) due = lastSR_ + kReportInterval - margin;
    const int64_t latest = nextFrameId_ - 1;
    if (const SentFrame* f = checkpoint_ < latest ? kept(latest) : nullptr; f && f->count > 0)
        due = std::min(due, std::max(lastProgress_, lastKick_) + kKeepAliveAfter - margin);
    return due;
}

// Picks the first grid position that is after `now` and not before the due time. With a 25 ms grid
// from 0, now = 0.030 and due = 0.110, `after` is 2 and `first` is 5, giving 0.125. Overdue work
// gets position 2, at 0.050.
double RtpSenderCore::nextTick(double origin, double now) const {
    const double due = tickDue();
    if (!std::isfinite(due)) return due;
    // Grid positions are rounded with a little slack, so a tick that ran on time at position k
    // never plans k again.
    const double slack = 1e-6;
    const double after = std::floor((now - origin) / kTickInterval + slack) + 1;
    const double first = std::ceil((due - origin) / kTickInterval - slack);
    return origin + std::max(after, first) * kTickInterval;
}

RtpStats RtpSenderCore::stats() const {
    RtpStats s = stats_;
    s.inFlight = inFlight();
    return s;
}

}  // namespace mira
