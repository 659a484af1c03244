#include "Media/ScreenCapture.h"

#include "Media/AudioTap.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Codec/Scaler.h"
#include "Platform/Desktop/DesktopSession.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/SystemInfo.h"
#include "Platform/Wayland/PipeWireVideo.h"
#include "Platform/Wayland/PortalScreenCast.h"
#include "Platform/X11/X11Capture.h"
#include "Platform/X11/X11ChangeWatch.h"
#include "Platform/X11/X11Display.h"

namespace mira {

namespace {
constexpr int kMaxRetries = 10;
constexpr double kRetryDelay = 0.3;
// The portal's tokens for the screen and the window chosen last, so a person chooses once.
constexpr const char* kScreenTokenKey = "screenCastRestoreToken";
constexpr const char* kWindowTokenKey = "windowCastRestoreToken";
// Grabs that follow the X server's reports keep at least this share of a frame period apart, so
// content drawn faster than the cast's rate never costs more than that rate.
constexpr double kMinGrabGap = 0.9;
// With the server reporting every change, the timer only reads the layout and looks once more.
constexpr double kWatchedTick = 1.0;

Error captureError(ScreenCapture::Failure code) {
    const char* text = code == ScreenCapture::noPermission  ? ScreenCapture::kNoPermission
                       : code == ScreenCapture::displayGone ? ScreenCapture::kDisplayGone
                                                            : ScreenCapture::kWindowGone;
    return Error(ScreenCapture::kDomain, code, text);
}

// What PipeWire's thread needs to turn the compositor's buffers into frames. It holds no
// reference to the capture, so the capture never ends on that thread.
struct PortalFeed {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<Queue> q;
    std::shared_ptr<PixelBufferPool> pool;
    std::unique_ptr<Scaler> scaler;
    double minInterval = 0;
    double last = -1e9;  // PipeWire's thread only
};
}  // namespace

struct ScreenCapture::Impl {
    explicit Impl(std::shared_ptr<Scheduler> s)
        : scheduler(std::move(s)),
          q(scheduler->makeQueue("screen.capture", Priority::userInteractive)),
          audioQ(scheduler->makeQueue("screen.audio", Priority::userInteractive)) {}

    const std::shared_ptr<Scheduler> scheduler;
    const std::shared_ptr<Queue> q;
    const std::shared_ptr<Queue> audioQ;

    // Used on q only.
    std::shared_ptr<X11Display> display;
    std::unique_ptr<X11Grabber> grabber;
    std::unique_ptr<Scaler> scaler;
    std::shared_ptr<PixelBufferPool> pool;
    int fps = 30;
    long ticks = 0;
    int layoutEvery = 1;  // ticks between two reads of the layout
    bool tickGrabs = true;  // false while the watch reports every change
    bool delivered = false;
    double lastGrab = -1e9;
    bool grabDue = false;  // a grab waits for its gap to the last one
    std::unique_ptr<X11ChangeWatch> watch;
    // What the watch's thread hands over: at most one task on q at a time.
    struct Changes {
        std::atomic<bool> posted{false};
        std::atomic<bool> picture{false};
    };
    const std::shared_ptr<Changes> changes = std::make_shared<Changes>();
    std::vector<X11Rect> hidden;  // rectangles blanked out of a display capture
    // The Wayland road (on q; the video delivers on PipeWire's thread).
    std::unique_ptr<PortalScreenCast> portal;
    std::unique_ptr<PipeWireVideo> video;

    std::shared_ptr<Timer> timer;
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{false};

    std::mutex audioLock;  // guards the owner's onAudio and the sound stream below
    std::shared_ptr<PulseClient> pulse;
    std::shared_ptr<PulseRecordStream> sound;
};

ScreenCapture::ScreenCapture(std::shared_ptr<Scheduler> scheduler)
    : impl_(std::make_shared<Impl>(std::move(scheduler))) {}

ScreenCapture::~ScreenCapture() {
    impl_->stopped = true;
    impl_->running = false;
    if (impl_->timer) impl_->timer->cancel();
    stopSound();
}

void ScreenCapture::start(int width, int height, int fps, Completion completion) {
    int w = evenSize(width), h = evenSize(height);
    int rate = fps > 0 ? fps : 30;  // no division by a rate of 0 or below
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    impl_->q->async([weak, w, h, rate, completion] {
        if (auto self = weak.lock()) self->attempt(0, w, h, rate, completion);
    });
}

void ScreenCapture::attempt(int number, int width, int height, int fps, Completion completion) {
    auto& i = *impl_;
    if (i.stopped) return;
    auto finish = [&](std::optional<Error> e) {
        if (completion) completion(std::move(e));
    };
    if (sessionDisplayServer() == DisplayServer::wayland) return attemptPortal(width, height, fps, completion);
    if (!i.display) i.display = X11Display::open();
    if (!i.display) return finish(captureError(noPermission));

    if (target.isWindow()) {
        if (!i.display->windowFrame(target.id)) return finish(captureError(windowGone));
        i.grabber = X11Grabber::forWindow(i.display, target.id);
        if (!i.grabber) return finish(captureError(windowGone));
    } else {
        auto monitor = i.display->monitor(target.id);
        if (!monitor) {
            if (number >= kMaxRetries) return finish(captureError(displayGone));
            // The display may still be coming online (a new virtual display): look again shortly.
            std::weak_ptr<ScreenCapture> weak = weak_from_this();
            i.q->asyncAfter(kRetryDelay, [weak, number, width, height, fps, completion] {
                if (auto self = weak.lock()) self->attempt(number + 1, width, height, fps, completion);
            });
            return;
        }
        i.grabber = X11Grabber::forRegion(i.display, monitor->bounds);
    }
    // Large frames share the conversion out over a few threads.
    i.scaler = std::make_unique<Scaler>((long long)width * height > 1920LL * 1080 ? 4 : 1);
    i.pool = PixelBufferPool::make(width, height);
    i.fps = fps;
    if (captureAudio) {
        // Without sound the picture still goes to the TV (the session asked for sound as a fallback).
        if (auto sound = startSound(); !sound) Log::info("Could not add screen-capture audio: " + sound.error().message());
    }
    // What to hide is known before the first grab, whichever comes first, the watch or the timer.
    refreshLayout();
    if (i.grabber == nullptr) return finish(captureError(target.isWindow() ? windowGone : displayGone));
    i.ticks = 1;
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    // A change is grabbed as soon as the server reports it; without reports of the pointer the
    // timer keeps looking at the rate of the cast.
    i.watch = X11ChangeWatch::start(*i.display, target.isWindow() ? target.id : 0, i.grabber->region(),
                                    [changes = i.changes, q = i.q, weak](bool picture, bool) {
                                        if (picture) changes->picture = true;
                                        if (changes->posted.exchange(true)) return;
                                        q->async([changes, weak] {
                                            changes->posted = false;
                                            if (auto self = weak.lock()) self->changeSeen();
                                        });
                                    });
    const bool watched = i.watch && i.watch->watchesPointer();
    i.layoutEvery = watched ? 1 : fps;
    i.tickGrabs = !watched;
    i.running = true;
    i.timer = Timer::repeating(
        i.q, watched ? kWatchedTick : 1.0 / fps,
        [weak] {
            if (auto self = weak.lock()) self->tick();
        },
        0);
    finish(std::nullopt);
}

// The desktop's chooser picks the source (or a restore token picks it again without asking);
// its refusal, a closed chooser or no answer in time all take the permission road.
void ScreenCapture::attemptPortal(int width, int height, int fps, const Completion& completion) {
    auto& i = *impl_;
    auto finish = [&](std::optional<Error> e) {
        if (completion) completion(std::move(e));
    };
    auto connected = PortalScreenCast::connect();
    if (!connected) {
        Log::info("Screen sharing portal: " + connected.error().message());
        return finish(captureError(noPermission));
    }
    std::unique_ptr<PortalScreenCast> portal = std::move(*connected);
    bool virtualScreen = target.isDisplay() && target.id == CaptureTarget::kPortalVirtualDisplay;
    uint32_t type = target.isWindow() ? PortalScreenCast::window
                    : virtualScreen   ? PortalScreenCast::virtualMonitor
                                      : PortalScreenCast::monitor;
    uint32_t offered = portal->availableSourceTypes();
    if (offered != 0 && !(offered & type)) {
        Log::info("Screen sharing portal offers source types " + std::to_string(offered));
        return finish(target.isWindow() ? Error(kDomain, windowGone, kNoWindowSharing) : captureError(noPermission));
    }
    // A screen made for the cast is new each time: there is no choice to remember.
    const char* tokenKey = virtualScreen ? nullptr : target.isWindow() ? kWindowTokenKey : kScreenTokenKey;
    std::string token = restoreToken;
    if (token.empty() && tokenKey) token = Defaults::standard().string(tokenKey).value_or("");
    std::shared_ptr<Impl> impl = impl_;
    auto started = portal->start(type, token, kPortalTimeout, [impl] { return impl->stopped.load(); });
    if (i.stopped) return;
    if (!started) {
        Log::info("Screen sharing portal: " + started.error().message());
        return finish(captureError(noPermission));
    }
    // A token is good for one session: the portal hands out a new one each time.
    if (!started->restoreToken.empty() && tokenKey) {
        restoreToken = started->restoreToken;
        Defaults::standard().set(tokenKey, restoreToken);
    }
    auto fd = portal->openPipeWireRemote();
    if (!fd) {
        Log::info("Screen sharing portal: " + fd.error().message());
        return finish(captureError(noPermission));
    }

    auto feed = std::make_shared<PortalFeed>();
    feed->scheduler = i.scheduler;
    feed->q = i.q;
    feed->pool = PixelBufferPool::make(width, height);
    feed->scaler = std::make_unique<Scaler>((long long)width * height > 1920LL * 1080 ? 4 : 1);
    // A compositor may draw faster than the cast's rate; a little slack keeps its own pace.
    feed->minInterval = 0.75 / fps;
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    auto onFrame = [feed, weak](const PipeWireVideo::Frame& f) {
        double t = feed->scheduler->now();
        if (t - feed->last < feed->minInterval) return;
        PixelBufferRef buffer = feed->pool->get();
        // Straight from the compositor's buffer into the frame.
        if (!feed->scaler->convert(f.data, f.width, f.height, f.stride, buffer, f.order)) return;
        feed->last = t;
        feed->q->async([weak, buffer, t] {
            auto self = weak.lock();
            if (self && self->impl_->running && self->onFrame) self->onFrame(buffer, t);
        });
    };
    Failure code = target.isWindow() ? windowGone : displayGone;
    auto onEnd = [q = i.q, weak, code](const std::string& why) {
        Log::info("Screen sharing ended: " + why);
        q->async([weak, code] {
            if (auto self = weak.lock()) self->fail(code);
        });
    };
    auto video = PipeWireVideo::open(*fd, started->nodeId, onFrame, onEnd);
    if (!video) {
        Log::info("Screen sharing stream: " + video.error().message());
        return finish(captureError(noPermission));
    }
    i.portal = std::move(portal);
    i.video = std::move(*video);
    if (captureAudio) {
        if (auto sound = startSound(); !sound) Log::info("Could not add screen-capture audio: " + sound.error().message());
    }
    i.running = true;
    // The desktop's "stop sharing" closes the session; look for that about once a second.
    i.timer = Timer::repeating(
        i.q, 1.0,
        [weak] {
            if (auto self = weak.lock()) self->watchPortal();
        },
        1.0);
    finish(std::nullopt);
}

void ScreenCapture::watchPortal() {
    auto& i = *impl_;
    if (i.running && i.portal && i.portal->closed()) fail(target.isWindow() ? windowGone : displayGone);
}

void ScreenCapture::fail(Failure code) {
    auto& i = *impl_;
    bool wasRunning = i.running.exchange(false);
    if (i.timer) i.timer->cancel();
    i.watch.reset();
    i.grabber.reset();
    i.video.reset();
    i.portal.reset();
    if (wasRunning && onError) onError(captureError(code));
}

void ScreenCapture::refreshLayout() {
    auto& i = *impl_;
    if (target.isWindow()) {
        // A closed window sends no more damage: look for it even while nothing changes.
        if (!i.display->windowFrame(target.id)) fail(windowGone);
        return;
    }
    auto monitor = i.display->monitor(target.id);
    if (!monitor) return fail(displayGone);
    i.grabber->setRegion(monitor->bounds);
    if (i.watch) i.watch->setRegion(monitor->bounds);
    // Our own windows, and notification pop-ups in privacy mode, never reach the TV.
    i.hidden.clear();
    int self = SystemInfo::processId();
    for (auto& w : i.display->windows())
        if (w.viewable && (w.pid == self || (hideNotifications && w.notification))) i.hidden.push_back(w.frame);
}

void ScreenCapture::tick() {
    auto& i = *impl_;
    if (!i.running || !i.grabber) return;
    // The layout (monitor bounds, windows to hide) is read about once a second.
    if (i.ticks++ % i.layoutEvery == 0) {
        refreshLayout();
        if (!i.running) return;
    }
    // Beside a watch, a grab at the timer's moment could land in the middle of a client's
    // drawing and push the next grabs off its rhythm; only the first frame is taken here.
    if (i.tickGrabs || !i.delivered) grab(false);
}

// The watch saw a change: grab now, or once the gap to the last grab has passed.
void ScreenCapture::changeSeen() {
    auto& i = *impl_;
    if (!i.running || !i.grabber || i.grabDue) return;
    const double wait = i.lastGrab + kMinGrabGap / i.fps - i.scheduler->now();
    if (wait <= 0) return grab(i.changes->picture.exchange(false));
    i.grabDue = true;
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    i.q->asyncAfter(wait, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->impl_->grabDue = false;
        self->grab(self->impl_->changes->picture.exchange(false));
    });
}

// pictureChanged: the watch saw damage, which the grabbing connection may not have read yet.
void ScreenCapture::grab(bool pictureChanged) {
    auto& i = *impl_;
    if (!i.running || !i.grabber) return;
    // Always asked: it also reads where the cursor is for drawCursor.
    const bool changed = i.grabber->changed();
    // A still screen gives no new frame; the receiver keeps showing the last one.
    if (!changed && !pictureChanged && i.delivered) return;
    double t = i.scheduler->now();
    i.lastGrab = t;
    X11Image image;
    switch (i.grabber->grab(image)) {
        case X11Grabber::Result::gone:
            return fail(target.isWindow() ? windowGone : displayGone);
        case X11Grabber::Result::failed:
            return;
        case X11Grabber::Result::ok:
            break;
    }
    if (!i.hidden.empty()) i.grabber->blank(i.hidden, image);
    i.grabber->drawCursor(image);
    PixelBufferRef buffer = i.pool->get();
    if (!i.scaler->convert(image.data, image.width, image.height, image.stride, buffer)) return;
    i.delivered = true;
    if (i.running && onFrame) onFrame(buffer, t);
}

void ScreenCapture::stop() {
    auto& i = *impl_;
    i.stopped = true;
    i.running = false;
    if (i.timer) i.timer->cancel();
    stopSound();
    // Release the X resources on the capture queue, where they are used.
    std::shared_ptr<Impl> impl = impl_;
    impl->q->async([impl] {
        impl->watch.reset();
        impl->grabber.reset();
        impl->scaler.reset();
        impl->video.reset();
        impl->portal.reset();
    });
}

// Records what the default output plays (its monitor) as 48 kHz stereo float and hands each
// block to onAudio on "screen.audio". True once the sound server has accepted the stream.
Result<void> ScreenCapture::startSound() {
    auto connected = PulseClient::connect({}, 2.0);
    if (!connected) return connected.error();
    std::shared_ptr<PulseClient> client = std::move(connected).value();
    auto sink = client->sinkInfo("@DEFAULT_SINK@");
    if (!sink || sink->monitorSource.empty()) return Error(kDomain, noSoundOutput, "no default output");
    PulseClient::RecordOptions options;
    options.rate = 48000;
    options.channels = 2;
    options.streamName = "Miravellon screen audio";
    options.clock = [scheduler = impl_->scheduler] { return scheduler->now(); };
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    std::shared_ptr<Queue> audioQ = impl_->audioQ;
    auto clock = std::make_shared<BlockClock>(48000);
    auto onData = [weak, audioQ, clock](const float* data, size_t frames, double capturedBy) {
        // On the sound server's thread: copy the block out and move on.
        const double first = clock->stamp(capturedBy, frames);
        if (!data) return;
        audioQ->async([weak, block = std::vector<float>(data, data + frames * 2), first] {
            auto self = weak.lock();
            if (!self) return;
            AudioHandler handler;
            {
                std::lock_guard g(self->impl_->audioLock);
                handler = self->onAudio;
            }
            if (handler) handler(block, first);
        });
    };
    auto stream = client->record(sink->monitorSource, options, onData, {});
    if (!stream) return stream.error();
    std::lock_guard g(impl_->audioLock);
    impl_->pulse = std::move(client);
    impl_->sound = std::move(stream).value();
    return {};
}

void ScreenCapture::stopSound() {
    std::shared_ptr<PulseRecordStream> sound;
    std::shared_ptr<PulseClient> pulse;
    {
        std::lock_guard g(impl_->audioLock);
        sound = std::move(impl_->sound);
        pulse = std::move(impl_->pulse);
    }
    if (sound) sound->stop();
}

void ScreenCapture::enableAudio(AudioHandler handler) {
    if (!impl_->running || audioRunning()) return;  // an earlier callback stays in place
    // Sound counts as on only once the sound server has confirmed the stream.
    if (auto sound = startSound(); !sound) {
        Log::info("Could not add screen-capture audio: " + sound.error().message());
        return;
    }
    std::lock_guard g(impl_->audioLock);
    onAudio = std::move(handler);
}

void ScreenCapture::disableAudio() {
    {
        std::lock_guard g(impl_->audioLock);
        onAudio = nullptr;
    }
    stopSound();
}

bool ScreenCapture::audioRunning() const {
    std::lock_guard g(impl_->audioLock);
    return impl_->sound != nullptr;
}

}  // namespace mira
