// The casting road of the screen modes: the one start/stop action, the checks before a cast,
// the cast parked until screen recording is allowed, the session's configuration from the
// settings, its reports turned into published state, the fall-back to 1080p and the way back
// to idle. Main thread only; the sessions' reports are re-posted here.
#include <algorithm>
#include <limits>

#include "App/AppModel.h"
#include "Cast/Mirror/MirrorEnvironment.h"
#include "Media/VirtualDisplay.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/X11/X11Display.h"
#include "Support/AudioPermission.h"
#include "Support/TVMirrorMemory.h"

namespace mira {

namespace {

constexpr double kPendingCastLifetime = 600;
constexpr double kVirtualDisplayGrace = 0.5;
constexpr int kVirtualWidth = 1920, kVirtualHeight = 1080;
constexpr double kVirtualRefresh = 60;
constexpr const char* kVirtualName = "Miravellon TV";

std::optional<int> xDisplayHeight(uint32_t display) {
    auto x = X11Display::open();
    if (!x) return std::nullopt;
    auto m = x->monitor(display);
    if (!m) return std::nullopt;
    return m->bounds.height;
}

// X11 gives window sizes in pixels already, so no backing scale applies.
std::optional<int> xWindowHeight(uint32_t window) {
    auto x = X11Display::open();
    if (!x) return std::nullopt;
    auto frame = x->windowFrame(window);
    if (!frame) return std::nullopt;
    return frame->height;
}

}  // namespace

void AppModel::onMain(std::weak_ptr<AppModel> model, std::function<void(AppModel&)> act) {
    Queue::main()->async([model = std::move(model), act = std::move(act)] {
        if (auto self = model.lock()) act(*self);
    });
}

void AppModel::toggleCasting() {
    if (waitingForPermission()) {
        cancelPendingCast();
        return;
    }
    if (phase() == Phase::idle) {
        startCasting();
        return;
    }
    // The model is idle before either session hears of the stop, so their end reports are stale.
    auto cast = session_;
    auto media = mediaSession_;
    attemptEnded(std::nullopt);
    reset();
    if (cast) cast->stop();
    if (media) media->stop();
}

void AppModel::cancelPendingCast() {
    defaults_.remove(SettingsKey::pendingCast);
    setWaitingForPermission(false);
    setStatusText("Ready to cast");
    setLastError(std::nullopt);
}

void AppModel::startCasting(std::optional<std::string> deviceID) {
    if (deviceID) setSelectedDevice(std::move(deviceID));
    if (phase() != Phase::idle) return;
    auto device = selectedCastDevice();
    if (!device) return;

    if (mode() == CastMode::media) {
        if (mediaFile()) {
            beginMedia(*mediaFile(), *device);
            return;
        }
        chooseMediaFile();
        if (mediaFile()) startCasting();
        return;
    }
    if (mode() == CastMode::window && !selectedWindow() && !desktopPicksSource()) {
        setLastError("Choose a window to cast first.");
        refreshWindows();
        return;
    }
    if (sendAudio()) {
        // Asking the sound server is a round trip, so it stays off the main thread; the answer is
        // not waited for (the session reports later whether it could record).
        Queue::global(Priority::userInitiated)->async([status = systemAudioStatus()] {
            if (status() == AudioCapturePermission::Status::undetermined) AudioCapturePermission::request({});
        });
    }
    if (screenAccessPreflight()) {
        setScreenPermission(true);
        beginSession(*device);
        return;
    }
    std::weak_ptr<AppModel> weak = weak_from_this();
    refreshPermissions([weak, device = *device](bool granted) {
        auto self = weak.lock();
        if (!self) return;
        if (granted)
            self->beginSession(device);
        else
            self->parkCast(device);
    });
}

void AppModel::parkCast(const CastDevice& device) {
    defaults_.set(SettingsKey::pendingCast, device.id);
    defaults_.set(SettingsKey::pendingCastAt, Dispatch::wallNow());
    // The user may change the mode or the window while waiting: what resumes is what was asked for.
    defaults_.set(SettingsKey::pendingCastMode, rawValue(mode()));
    if (mode() == CastMode::window && selectedWindow())
        defaults_.set(SettingsKey::pendingCastWindow, *selectedWindow());
    else
        defaults_.remove(SettingsKey::pendingCastWindow);
    setWaitingForPermission(true);
    setStatusText("Waiting for Screen Recording permission\u2026");
    setLastError(
        "Allow Miravellon to record the screen in your desktop's privacy settings. "
        "Casting starts automatically.");
    requestScreenPermission();
    startPermissionPolling();
}

void AppModel::startPendingCastIfReady() {
    if (!screenPermission() || phase() != Phase::idle) return;
    auto id = defaults_.string(SettingsKey::pendingCast);
    if (!id) return;
    double parkedAt = defaults_.number(SettingsKey::pendingCastAt).value_or(-std::numeric_limits<double>::infinity());
    double age = Dispatch::wallNow() - parkedAt;
    // A time in the future (the clock was set back, or the file was edited) is no proof of a
    // recent request either.
    if (!(age >= 0 && age < kPendingCastLifetime)) {
        defaults_.remove(SettingsKey::pendingCast);
        return;
    }
    auto it = std::find_if(devices().begin(), devices().end(), [&](const CastDevice& d) { return d.id == *id; });
    if (it == devices().end()) return;  // the next device-list merge tries again
    CastDevice device = *it;
    defaults_.remove(SettingsKey::pendingCast);
    setSelectedDevice(device.id);
    // Media casts never wait for screen access; a cast parked by an older version has no mode of
    // its own and takes the current one when that is a screen mode.
    auto parked = castModeFromRaw(defaults_.string(SettingsKey::pendingCastMode).value_or(""));
    if (!parked || *parked == CastMode::media) parked = mode() == CastMode::media ? CastMode::mirror : mode();
    setMode(*parked);
    if (*parked == CastMode::window)
        if (auto window = defaults_.integer(SettingsKey::pendingCastWindow);
            window && *window >= 0 && *window <= int64_t(UINT32_MAX))
            setSelectedWindow(uint32_t(*window));
    beginSession(device);
}

void AppModel::beginSession(const CastDevice& device) {
    if (phase() != Phase::idle) return;

    CastSession::Config config;
    MirrorEnvironment::applyTo(config);
    const QualityPreset& preset = quality();
    if (preset.height != 0)
        config.maxHeight = preset.height;
    else
        config.maxHeight = TVMirrorMemory::limit(device.tvKey()) == 1080 ? 1080 : nativeHeight();
    config.fps = std::min<int64_t>(preset.fps, 60);
    config.bitrateMbps = std::min(bitrate(), 20.0);
    config.delayMs = std::max<int64_t>(latency(), 100);
    config.audio = sendAudio();
    config.muteMac = sendAudio() && silentMac();
    switch (mode()) {
    case CastMode::extend:
        // A screen kept from a cast that ended less than half a second ago is used again: a
        // second one of the same name would be removed together with the first.
        if (!virtualDisplay_) virtualDisplay_ = VirtualDisplay::make(kVirtualWidth, kVirtualHeight, kVirtualRefresh, kVirtualName);
        if (!virtualDisplay_) {
            setLastError(VirtualDisplay::unavailableText());
            return;
        }
        config.target = CaptureTarget::display(virtualDisplay_->displayID());
        break;
    case CastMode::window: config.target = CaptureTarget::window(selectedWindow().value_or(0)); break;
    default: config.target = CaptureTarget::display(selectedDisplay()); break;
    }
    config.hideNotifications = privacyMode();

    auto session = CastSession::make(device.endpoint, config);
    std::weak_ptr<AppModel> weak = weak_from_this();
    std::weak_ptr<CastSession> reporter = session;
    // True when the reporting session is still the model's current one.
    auto current = [reporter](AppModel& m) {
        auto s = reporter.lock();
        return s && s == m.session_;
    };
    session->onStatus = [weak](const std::string& text) {
        onMain(weak, [text](AppModel& m) { m.setStatusText(text); });
    };
    session->onStats = [weak](const CastSession::LiveStats& stats) {
        onMain(weak, [stats](AppModel& m) { m.setStats(stats); });
    };
    session->onNotice = [weak](const std::string& text) {
        onMain(weak, [text](AppModel& m) { m.setLastError(text); });
    };
    session->onAudioPermissionNeeded = [weak, current](bool waiting) {
        onMain(weak, [current, waiting](AppModel& m) {
            if (current(m)) m.setAudioPermissionNeeded(waiting);
        });
    };
    session->onResolutionVerdict = [weak, reporter, current, config, device](bool keepsUp) {
        onMain(weak, [reporter, current, config, device, keepsUp](AppModel& m) {
            if (!current(m)) return;
            if (m.platform_.sendEvent)
                m.platform_.sendEvent("mirror.nativeCheck",
                                      {{"tv", device.model.value_or("unknown")}, {"reason", keepsUp ? "ok" : "fallback"}});
            if (keepsUp) {
                TVMirrorMemory::remember(int(config.maxHeight), device.tvKey());
                return;
            }
            TVMirrorMemory::remember(1080, device.tvKey());
            m.session_.reset();
            if (auto old = reporter.lock()) old->stop();
            m.setPhase(Phase::idle);
            m.beginSession(device);
            // After the new start, which clears the error.
            m.setLastError(device.name +
                           " couldn't keep up with full detail, so Miravellon switched to 1080p. Choose Native 4K "
                           "again to retry.");
        });
    };
    session->onStreaming = [weak, current, config, device, extend = mode() == CastMode::extend] {
        onMain(weak, [current, config, device, extend](AppModel& m) {
            if (!current(m)) return;
            m.setPhase(Phase::casting);
            m.setCastStarted(Dispatch::wallNow());
            m.attemptStarted({{"fps", std::to_string(config.fps)}, {"audio", config.audio ? "yes" : "no"}});
            m.setStatusText(extend ? device.name + " is your second screen" : "Casting to " + device.name);
        });
    };
    session->onEnded = [weak, current](const std::optional<std::string>& reason) {
        onMain(weak, [current, reason](AppModel& m) {
            if (current(m)) m.sessionEnded(reason);
        });
    };
    session_ = session;

    attemptBegan(rawValue(mode()), device);
    setPhase(Phase::connecting);
    setLastError(std::nullopt);
    setStats(std::nullopt);
    setCastingDeviceName(device.name);
    setStatusText("Connecting to " + device.name + "\u2026");
    startTicker();
    if (platform_.castSessionMade) platform_.castSessionMade(*session);
    session->start();
}

void AppModel::startTicker() {
    if (ticker_) ticker_->cancel();
    std::weak_ptr<AppModel> weak = weak_from_this();
    ticker_ = Timer::repeating(Queue::main(), 1.0, [weak] {
        if (auto self = weak.lock()) self->setNow(Dispatch::wallNow());
    });
}

void AppModel::sessionEnded(const std::optional<std::string>& reason) {
    attemptEnded(reason);
    reset();
    if (reason) setLastError(*reason);
}

int64_t AppModel::nativeHeight() {
    int64_t height = 0;
    if (mode() == CastMode::extend) return 1080;
    if (mode() == CastMode::window) {
        uint32_t window = selectedWindow().value_or(0);
        height = (platform_.windowHeight ? platform_.windowHeight(window) : xWindowHeight(window)).value_or(0);
    } else {
        auto h = platform_.displayHeight ? platform_.displayHeight(selectedDisplay()) : xDisplayHeight(selectedDisplay());
        if (!h) return 1080;
        height = *h;
    }
    return std::clamp<int64_t>(height, 1080, 2160);
}

void AppModel::reset() {
    setAudioPermissionNeeded(false);
    session_.reset();
    mediaSession_.reset();
    setNowPlaying(std::nullopt);
    if (virtualDisplay_) {
        std::weak_ptr<AppModel> weak = weak_from_this();
        Queue::main()->asyncAfter(kVirtualDisplayGrace, [weak] {
            auto self = weak.lock();
            if (self && self->phase() == Phase::idle) self->virtualDisplay_.reset();
        });
    }
    setPhase(Phase::idle);
    setStats(std::nullopt);
    setCastStarted(std::nullopt);
    setCastingDeviceName(std::nullopt);
    if (ticker_) ticker_->cancel();
    ticker_.reset();
    setStatusText("Ready to cast");
}

}  // namespace mira
