// Automatic quality of a media session: the first ladder step, the label of what is sent, the
// user's choice, and stepping down when delivery is slow, the TV stalls or rejects a stream.
#include "Cast/MediaPlayer/MediaPlayerSession.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

namespace mira {

namespace AQ = MediaAutoQuality;

std::optional<MediaRung> MediaPlayerSession::initialRung() const {
    std::optional<long long> cap;
    if (quality_ == MediaQuality::automatic && tvKey_) cap = TVQualityMemory::cap(*tvKey_);
    return AQ::initialRung(probe_ ? &*probe_ : nullptr, isImage(), toolsFound(), quality_, cap);
}

std::optional<std::string> MediaPlayerSession::qualityLabel() const {
    return AQ::label(probe_ ? &*probe_ : nullptr, rung_);
}

void MediaPlayerSession::setQuality(MediaQuality choice) {
    q_->async([s = shared_from_this(), choice] {
        if (s->finished_ || choice == s->quality_) return;
        s->quality_ = choice;
        if (choice == MediaQuality::automatic && s->tvKey_) TVQualityMemory::forget(*s->tvKey_);
        auto next = s->initialRung();
        if (next == s->rung_ && s->loaded_) {
            s->publish();
            return;
        }
        s->rung_ = next;
        s->status_.notice.reset();
        s->restart(s->currentPosition(), std::nullopt);
    });
}

void MediaPlayerSession::delivered(int64_t bytes, double seconds, int64_t gen) {
    if (gen != generation_ || !speeds_.add(bytes, seconds)) return;
    status_.networkMbps = speeds_.mbps();  // goes out with the next status
    if (quality_ != MediaQuality::automatic) return;
    long long streamRate = rung_ ? rung_->bitRate : probe_ ? probe_->bitRate : 0;
    stepDown(speeds_.stepDown(streamRate));
}

void MediaPlayerSession::noteStall(bool began) {
    const double now = scheduler_->now();
    StallWatch::Context c{quality_ == MediaQuality::automatic, hasPlayed_, now - lastSeek_, now - streamStarted_};
    stepDown(stalls_.note(began, c, now));
}

void MediaPlayerSession::stepDown(const std::optional<StepDownRequest>& request) {
    // Only where a lower stream can be made; else the same stream would come back, remembered as lower.
    if (!request || !canConvert() || switching_) return;
    if (scheduler_->now() - streamStarted_ <= AQ::kGraceSeconds) return;
    auto next = probe_->rungBelow(rung_, request->maxBitRate);
    if (!next) return;  // the lowest step is already playing
    rung_ = next;
    if (tvKey_) TVQualityMemory::remember(next->bitRate, *tvKey_);
    status_.notice = "Switched to " + next->name() + " for smooth playback";
    restart(currentPosition(), "Auto quality: " + request->reason + "; switching to " + AQ::rungText(*next));
}

void MediaPlayerSession::failedToPlay() {
    const bool convertible = canConvert();
    if (quality_ == MediaQuality::automatic && convertible) {
        auto next = AQ::rejectionRung(*probe_, rung_);
        if (next && scheduler_->now() - streamStarted_ < AQ::kRejectionWindow) {
            rung_ = next;
            if (tvKey_) TVQualityMemory::remember(next->bitRate, *tvKey_);
            status_.notice = "This TV couldn't play the original; using " + next->name();
            restart(currentPosition(), "Auto quality: the TV rejected the stream; trying " + AQ::rungText(*next));
            return;
        }
    }
    finish(AQ::rejectionEnd({rung_, isImage(), convertible, probe_ && !probe_->ladder().empty()}));
}

}  // namespace mira
