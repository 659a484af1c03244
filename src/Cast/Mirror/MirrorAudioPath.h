#pragma once
// Where a mirroring session's sound comes from: the system-audio tap first, the screen
// capture's own sound when the tap is switched off, cannot start or stays silent, a watch on
// the recording permission while it is missing, and the switch back to the tap once allowed.
// Everything here runs on the session's queue, except the sound blocks themselves.
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Error.h"

namespace mira {

class Queue;
class Timer;
class Resampler;

class MirrorAudioPath : public std::enable_shared_from_this<MirrorAudioPath> {
public:
    enum class Permission { granted, denied, undetermined };

    // A tap of everything the computer plays.
    class Tap {
    public:
        virtual ~Tap() = default;
        // Interleaved stereo float and the host time of the first sample; set before start().
        std::function<void(std::vector<float> samples, double time)> onAudio;
        // The running tap lost its sound; set before start().
        std::function<void(const std::string& message)> onError;
        virtual Result<void> start(bool muteLocal) = 0;  // the error carries a readable message
        virtual void stop() = 0;
        virtual double sampleRate() const = 0;
    };

    // What the path needs of the system; system() gives the real one.
    struct Platform {
        bool tapSwitchedOff = false;  // "MIRAVELLON_SCK_AUDIO" is set
        std::function<std::shared_ptr<Tap>()> makeTap;
        std::function<Permission()> permission;
        std::function<void()> muteSpeakers;
        std::function<void()> restoreSpeakers;
        static Platform system(std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    };

    // Feeds 48 kHz interleaved stereo into the audio encoder.
    using Feed = std::function<void(std::span<const float> samples, double time)>;
    // Adds sound to the running screen capture, or removes it; empty when the source has none.
    struct CaptureSound {
        std::function<void(Feed)> enable;
        std::function<void()> disable;
    };

    static constexpr double kTapSilenceLimit = 2.5;
    static constexpr double kPermissionPoll = 1.5;

    static std::shared_ptr<MirrorAudioPath> make(std::shared_ptr<Queue> queue, Platform platform, bool muteMac,
                                                 Feed feed);

    // Called on the session's queue: true while sound waits for the recording permission.
    std::function<void(bool)> onPermissionNeeded;

    void setCaptureSound(CaptureSound capture) { capture_ = std::move(capture); }
    // Starts the tap feeding the encoder; false when the capture must supply the sound.
    bool startTap();
    // The capture supplies the sound from its start: mutes the speakers when asked to.
    void captureFromStart();
    // Moves the sound to the running capture, watching the permission when asked.
    void useScreenCaptureAudio(bool watchPermission);
    // The session ends: the tap stops, the watch ends, the speakers play again.
    void end();

    bool tapRunning() const { return tap_ != nullptr; }
    bool watching() const { return watch_ != nullptr; }

private:
    struct Box;
    MirrorAudioPath(std::shared_ptr<Queue> queue, Platform platform, bool muteMac, Feed feed);
    void checkTap(const std::shared_ptr<Box>& box, const std::shared_ptr<Tap>& tap);
    void tapFailed(const std::shared_ptr<Tap>& tap, const std::string& message);
    void pollPermission();
    void switchToTap();

    std::shared_ptr<Queue> queue_;
    Platform platform_;
    bool muteMac_;
    Feed feed_;
    CaptureSound capture_;
    std::shared_ptr<Tap> tap_;
    std::shared_ptr<Timer> watch_;
    bool checking_ = false;
    bool ended_ = false;
};

}  // namespace mira
