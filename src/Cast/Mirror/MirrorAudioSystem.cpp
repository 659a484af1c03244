#include <cstdlib>

#include "Cast/Mirror/MirrorAudioPath.h"
#include "Media/AudioTap.h"
#include "Support/AudioPermission.h"

namespace mira {

namespace {

// The system-audio tap behind the audio path's Tap interface.
class SystemTap : public MirrorAudioPath::Tap, public std::enable_shared_from_this<SystemTap> {
public:
    explicit SystemTap(std::shared_ptr<Scheduler> scheduler) : tap_(SystemAudioTap::make(std::move(scheduler))) {}
    Result<void> start(bool muteLocal) override {
        std::weak_ptr<SystemTap> weak = weak_from_this();
        // Straight through: blocks come on the sound server's thread, which must never hold
        // the last reference to this tap (its going would stop the stream from inside it).
        tap_->onAudio = onAudio;
        tap_->onError = [weak](const Error& error) {
            auto self = weak.lock();
            if (self && self->onError) self->onError(error.what());
        };
        return tap_->start(muteLocal);
    }
    void stop() override { tap_->stop(); }
    double sampleRate() const override { return tap_->format().sampleRate; }

private:
    const std::shared_ptr<SystemAudioTap> tap_;
};

}  // namespace

MirrorAudioPath::Platform MirrorAudioPath::Platform::system(std::shared_ptr<Scheduler> scheduler) {
    Platform p;
    p.tapSwitchedOff = std::getenv("MIRAVELLON_SCK_AUDIO") != nullptr;
    p.makeTap = [scheduler] { return std::make_shared<SystemTap>(scheduler); };
    p.permission = [] {
        switch (AudioCapturePermission::status()) {
        case AudioCapturePermission::Status::granted: return Permission::granted;
        case AudioCapturePermission::Status::denied: return Permission::denied;
        case AudioCapturePermission::Status::undetermined: break;
        }
        return Permission::undetermined;
    };
    p.muteSpeakers = [] { MacSpeakers::mute(); };
    p.restoreSpeakers = [] { MacSpeakers::restore(); };
    return p;
}

}  // namespace mira
