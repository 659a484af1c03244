#include "Cast/Mirror/MirrorAudioPath.h"

#include "Media/AudioTap.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

namespace mira {

// Shared by one tap's sound callback and its silence check.
struct MirrorAudioPath::Box {
    std::shared_ptr<Resampler> resampler;  // touched only by the tap's sound callback
    std::atomic<double> rate{0};           // the tap's, once it started
    std::atomic<bool> gotAudio{false};
};

std::shared_ptr<MirrorAudioPath> MirrorAudioPath::make(std::shared_ptr<Queue> queue, Platform platform, bool muteMac,
                                                       Feed feed) {
    return std::shared_ptr<MirrorAudioPath>(
        new MirrorAudioPath(std::move(queue), std::move(platform), muteMac, std::move(feed)));
}

MirrorAudioPath::MirrorAudioPath(std::shared_ptr<Queue> queue, Platform platform, bool muteMac, Feed feed)
    : queue_(std::move(queue)), platform_(std::move(platform)), muteMac_(muteMac), feed_(std::move(feed)) {}

bool MirrorAudioPath::startTap() {
    if (platform_.tapSwitchedOff || ended_) return false;
    auto box = std::make_shared<Box>();
    std::shared_ptr<Tap> tap = platform_.makeTap();
    // Runs on the tap's own thread (a sound server's), so it holds no reference to the tap: the
    // tap is always stopped before it goes, and nothing comes after that.
    tap->onAudio = [box, feed = feed_](std::vector<float> samples, double time) {
        const double rate = box->rate.load();
        if (rate == 0) return;  // a block from before the tap said its rate
        box->gotAudio = true;
        if (rate == 48000) {
            feed(samples, time);
            return;
        }
        if (!box->resampler) box->resampler = Resampler::make(rate, 48000);
        if (!box->resampler) return;  // the next block tries again
        // What comes out first is older than the block by what the converter still holds.
        const double first = time - box->resampler->delay();
        std::vector<float> out = box->resampler->process(samples);
        feed(out, first);
    };
    std::weak_ptr<MirrorAudioPath> weak = weak_from_this();
    std::weak_ptr<Tap> weakTap = tap;
    tap->onError = [weak, weakTap, queue = queue_](const std::string& message) {
        queue->async([weak, weakTap, message] {
            auto self = weak.lock();
            auto t = weakTap.lock();
            if (self && t) self->tapFailed(t, message);
        });
    };
    Permission permission = platform_.permission();
    if (auto started = tap->start(muteMac_); !started) {
        Log::info("System audio capture unavailable (" + started.error().message() + "); using screen-capture audio");
        return false;
    }
    box->rate = tap->sampleRate();
    tap_ = tap;
    Log::info(std::string("System Audio Recording permission: ") +
              (permission == Permission::granted  ? "granted"
               : permission == Permission::denied ? "denied"
                                                  : "unknown"));
    queue_->asyncAfter(kTapSilenceLimit, [weak, box, tap] {
        if (auto self = weak.lock()) self->checkTap(box, tap);
    });
    return true;
}

void MirrorAudioPath::checkTap(const std::shared_ptr<Box>& box, const std::shared_ptr<Tap>& tap) {
    if (ended_ || box->gotAudio || tap_ != tap) return;
    Log::info("System audio tap delivered no audio; falling back to screen-capture audio");
    tap->stop();
    tap_.reset();
    useScreenCaptureAudio(platform_.permission() != Permission::granted);
}

// A tap that stops delivering after it ran (its sound server went away): the capture takes over.
void MirrorAudioPath::tapFailed(const std::shared_ptr<Tap>& tap, const std::string& message) {
    if (ended_ || tap_ != tap) return;
    Log::info("System audio tap stopped (" + message + "); using screen-capture audio");
    tap->stop();
    tap_.reset();
    useScreenCaptureAudio(false);
}

void MirrorAudioPath::captureFromStart() {
    if (muteMac_) platform_.muteSpeakers();
}

void MirrorAudioPath::useScreenCaptureAudio(bool watchPermission) {
    if (capture_.enable) capture_.enable(feed_);
    if (muteMac_) platform_.muteSpeakers();
    if (!watchPermission) return;
    if (onPermissionNeeded) onPermissionNeeded(true);
    std::weak_ptr<MirrorAudioPath> weak = weak_from_this();
    watch_ = Timer::repeating(queue_, kPermissionPoll, [weak] {
        if (auto self = weak.lock()) self->pollPermission();
    });
}

void MirrorAudioPath::pollPermission() {
    if (ended_ || checking_) return;
    checking_ = true;
    bool granted = platform_.permission() == Permission::granted;
    std::weak_ptr<MirrorAudioPath> weak = weak_from_this();
    queue_->async([weak, granted] {
        auto self = weak.lock();
        if (!self) return;
        self->checking_ = false;
        if (granted && !self->ended_ && self->watch_) self->switchToTap();
    });
}

void MirrorAudioPath::switchToTap() {
    watch_->cancel();
    watch_.reset();
    Log::info("System Audio Recording allowed; switching to the system audio tap");
    if (capture_.disable) capture_.disable();
    platform_.restoreSpeakers();
    if (onPermissionNeeded) onPermissionNeeded(false);
    if (!startTap()) useScreenCaptureAudio(false);
}

void MirrorAudioPath::end() {
    if (ended_) return;
    ended_ = true;
    if (tap_) {
        tap_->stop();
        tap_.reset();
    }
    if (watch_) {
        watch_->cancel();
        watch_.reset();
    }
}

}  // namespace mira
