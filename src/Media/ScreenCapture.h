#pragma once
// Captures one display (an X monitor) or one window at a chosen size and frame rate, scaled
// with letterboxing into NV12 frames, and can deliver the computer's sound alongside.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "Media/CaptureTarget.h"
#include "Media/FrameSource.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {

class ScreenCapture : public FrameSource, public std::enable_shared_from_this<ScreenCapture> {
public:
    // Interleaved stereo 32-bit float samples at 48000 Hz and the host-clock time of the first.
    using AudioHandler = std::function<void(std::span<const float> interleavedStereo, double hostTimeSeconds)>;
    using ErrorHandler = std::function<void(const Error& error)>;

    static constexpr const char* kDomain = "ScreenCapture";
    // The codes of its errors.
    enum Failure : int { noPermission = 1, displayGone = 2, windowGone = 3, noSoundOutput = 4 };
    static constexpr const char* kNoPermission =
        "Screen Recording permission is needed. Allow Miravellon in System Settings \u2192 Privacy & Security "
        "\u2192 Screen & System Audio Recording.";
    static constexpr const char* kDisplayGone = "That display is no longer connected.";
    static constexpr const char* kWindowGone = "That window was closed. Choose another window.";
    static constexpr const char* kNoWindowSharing =
        "This desktop cannot share a single window. Cast the whole screen instead.";
    // How long the desktop's chooser may stay open before the capture gives up.
    static constexpr double kPortalTimeout = 120;

    // Its queues, its retries and its frames' times come from `scheduler`.
    explicit ScreenCapture(std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    ~ScreenCapture() override;

    AudioHandler onAudio;     // set before start; later only through enableAudio/disableAudio
    ErrorHandler onError;     // the running capture stopped with this error
    bool captureAudio = false;
    CaptureTarget target = CaptureTarget::mainDisplay();
    bool hideNotifications = false;  // privacy mode: blank notification pop-ups
    // On Wayland: the portal's token for the source chosen before (empty: the one kept in the
    // settings), and the token for this cast's source once started, also kept in the settings.
    std::string restoreToken;

    // Completion runs once, on a background queue, unless the capture is released first.
    void start(int width, int height, int fps, Completion completion) override;
    void stop() override;

    // Adds or removes sound on a running capture.
    void enableAudio(AudioHandler handler);
    void disableAudio();

    // Whether the running capture currently delivers sound (false until the sound server confirmed it).
    bool audioRunning() const;

    struct Impl;

private:
    void attempt(int number, int width, int height, int fps, Completion completion);
    void attemptPortal(int width, int height, int fps, const Completion& completion);
    void watchPortal();
    void tick();
    void changeSeen();
    void grab(bool pictureChanged);
    void refreshLayout();
    void fail(Failure code);
    Result<void> startSound();
    void stopSound();
    std::shared_ptr<Impl> impl_;
};

}  // namespace mira
