#include "App/AppModel.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <limits>
#include <tuple>

#include "App/QtMainQueue.h"
#include "Platform/Defaults.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/LoginItem.h"
#include "Support/Analytics.h"
#include "Support/TVMirrorMemory.h"

namespace mira {

// ---- Shared value types

std::string rawValue(CastMode mode) {
    switch (mode) {
    case CastMode::mirror: return "mirror";
    case CastMode::window: return "window";
    case CastMode::extend: return "extend";
    case CastMode::media: return "media";
    }
    return "mirror";
}

std::optional<CastMode> castModeFromRaw(const std::string& raw) {
    for (CastMode m : allCastModes())
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

const std::vector<CastMode>& allCastModes() {
    static const std::vector<CastMode> all = {CastMode::mirror, CastMode::window, CastMode::extend, CastMode::media};
    return all;
}

const std::vector<QualityPreset>& AppModel::qualities() {
    static const std::vector<QualityPreset> table = {
        {3, "Native 4K", "Up to 4K \u00B7 60 fps", 0, 60},
        {0, "Ultra", "1080p \u00B7 60 fps", 1080, 60},
        {1, "High", "1080p \u00B7 30 fps", 1080, 30},
        {2, "Light", "720p \u00B7 30 fps", 720, 30},
    };
    return table;
}

const std::vector<LatencyPreset>& AppModel::latencies() {
    static const std::vector<LatencyPreset> table = {
        {100, "Instant", "Lowest lag, best for typing and presenting"},
        {200, "Balanced", "Low lag with good stability"},
        {400, "Smooth", "Most stable, best for video"},
    };
    return table;
}

// ---- Creation

namespace {

std::shared_ptr<AppModel>& sharedStorage() {
    static auto* model = new std::shared_ptr<AppModel>;
    return *model;
}

// A value of the expected JSON type, else the default (booleans are not numbers here).
int64_t storedInteger(const Defaults& d, const char* key, int64_t fallback) {
    auto v = d.value(key);
    if (!v || !v->is_number_integer()) return fallback;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return fallback;
    return v->get<int64_t>();
}
double storedDouble(const Defaults& d, const char* key, double fallback) {
    auto v = d.value(key);
    return v && v->is_number() ? v->get<double>() : fallback;
}
bool storedBool(const Defaults& d, const char* key, bool fallback) { return d.boolean(key).value_or(fallback); }

}  // namespace

AppModel& AppModel::shared() {
    auto& model = sharedStorage();
    if (!model) {
        // Everything the model posts to the main queue runs in the application's event loop.
        QtMainQueue::install();
        model = make();
    }
    return *model;
}

std::shared_ptr<AppModel> AppModel::make(Platform platform) {
    auto model = std::shared_ptr<AppModel>(new AppModel(std::move(platform)));
    model->create();
    return model;
}

AppModel::AppModel(Platform platform) : platform_(std::move(platform)), defaults_(Defaults::standard()) {
    const Defaults& d = defaults_;
    selectedDevice_ = d.string(SettingsKey::device);
    // An identifier outside the 32-bit range names no display: 0, which the display list replaces.
    int64_t display = d.integer(SettingsKey::display).value_or(0);
    selectedDisplay_ = display >= 0 && display <= int64_t(UINT32_MAX) ? uint32_t(display) : 0;
    mode_ = castModeFromRaw(d.string(SettingsKey::mode).value_or("")).value_or(CastMode::mirror);
    subtitleScale_ = storedDouble(d, SettingsKey::subtitleScale, 1.0);
    mediaQuality_ = mediaQualityFromRaw(d.string(SettingsKey::mediaQuality).value_or(""))
                        .value_or(MediaQuality::automatic);
    now_ = Dispatch::wallNow();
    qualityID_ = storedInteger(d, SettingsKey::quality, 1);
    bitrate_ = storedDouble(d, SettingsKey::bitrate, 10.0);
    latency_ = storedInteger(d, SettingsKey::delay, 200);
    sendAudio_ = storedBool(d, SettingsKey::audio, true);
    silentMac_ = storedBool(d, SettingsKey::silentMac, false);
    privacyMode_ = storedBool(d, SettingsKey::privacyMode, false);
    launchAtLogin_ = platform_.launchAtLoginEnabled ? platform_.launchAtLoginEnabled() : false;
    showOnboarding_ = !d.boolean(SettingsKey::onboarded).value_or(false);
    shareDiagnostics_ = Analytics::isEnabled();
}

AppModel::~AppModel() {
    for (auto& c : bag_) QObject::disconnect(c);
    if (discoveryTimer_) discoveryTimer_->cancel();
    if (ticker_) ticker_->cancel();
    if (permissionPoll_) permissionPoll_->cancel();
}

void AppModel::create() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    // A model made for tests or the screenshots is no launch of the application.
    if (platform_.startServices)
        Queue::main()->asyncAfter(2.0, [weak] {
            if (auto self = weak.lock())
                if (self->platform_.sendEvent) self->platform_.sendEvent("app.launched", {});
        });
    auto observe = [this](const Platform::Observe& how, std::function<void()> call) {
        if (!how) return;
        for (auto& c : how(std::move(call))) bag_.push_back(c);
    };
    observe(platform_.observeScreens, [weak] {
        if (auto self = weak.lock()) self->refreshDisplays();
    });
    observe(platform_.observeActivation, [weak] {
        if (auto self = weak.lock()) self->recheckPermissionsOnActivation();
    });
    refreshDisplays();
    if (!platform_.startServices) return;
    checkScreenPermissionAtCreation();
    startBrowsing();
    startAirPlayBrowsing();
}

// ---- Published values

namespace {

// Stores the value and announces it; false when nothing changed.
template <class T>
bool assign(AppModel* model, T& field, T value, void (AppModel::*changed)()) {
    if (field == value) return false;
    field = std::move(value);
    (model->*changed)();
    return true;
}

}  // namespace

void AppModel::setDevices(std::vector<CastDevice> value) {
    assign(this, devices_, std::move(value), &AppModel::devicesChanged);
}

void AppModel::setSelectedDevice(std::optional<std::string> value) {
    assign(this, selectedDevice_, std::move(value), &AppModel::selectedDeviceChanged);
    if (selectedDevice_)
        defaults_.set(SettingsKey::device, *selectedDevice_);
    else
        defaults_.remove(SettingsKey::device);
}

void AppModel::setDisplays(std::vector<DisplayInfo> value) {
    assign(this, displays_, std::move(value), &AppModel::displaysChanged);
}

void AppModel::setSelectedDisplay(uint32_t value) {
    assign(this, selectedDisplay_, value, &AppModel::selectedDisplayChanged);
    defaults_.set(SettingsKey::display, selectedDisplay_);
}

void AppModel::setMode(CastMode value) {
    assign(this, mode_, value, &AppModel::modeChanged);
    defaults_.set(SettingsKey::mode, rawValue(mode_));
}

void AppModel::setWindows(std::vector<WindowInfo> value) {
    assign(this, windows_, std::move(value), &AppModel::windowsChanged);
}

void AppModel::setSelectedWindow(std::optional<uint32_t> value) {
    assign(this, selectedWindow_, value, &AppModel::selectedWindowChanged);
}

void AppModel::setMediaFile(std::optional<std::filesystem::path> value) {
    auto old = mediaFile_;
    if (assign(this, mediaFile_, std::move(value), &AppModel::mediaFileChanged)) mediaFileWritten(old);
}

void AppModel::setMediaProbe(std::optional<MediaProbe> value) {
    mediaProbe_ = std::move(value);
    emit mediaProbeChanged();
}

void AppModel::setMediaAudioTrack(int value) {
    assign(this, mediaAudioTrack_, value, &AppModel::mediaAudioTrackChanged);
}

void AppModel::setMediaSubtitle(std::optional<std::string> value) {
    auto old = mediaSubtitle_;
    if (assign(this, mediaSubtitle_, std::move(value), &AppModel::mediaSubtitleChanged)) mediaSubtitleWritten(old);
}

void AppModel::setMediaSubtitleFile(std::optional<std::filesystem::path> value) {
    assign(this, mediaSubtitleFile_, std::move(value), &AppModel::mediaSubtitleFileChanged);
}

void AppModel::setSubtitleScale(double value) {
    assign(this, subtitleScale_, value, &AppModel::subtitleScaleChanged);
    subtitleScaleWritten();  // also an unchanged value is saved and passed on
}

void AppModel::setMediaQuality(MediaQuality value) {
    auto old = mediaQuality_;
    if (assign(this, mediaQuality_, value, &AppModel::mediaQualityChanged)) mediaQualityWritten(old);
}

void AppModel::setNowPlaying(std::optional<MediaPlayerSession::Status> value) {
    assign(this, nowPlaying_, std::move(value), &AppModel::nowPlayingChanged);
}

void AppModel::setAirPlayDevices(std::vector<std::string> value) {
    assign(this, airPlayDevices_, std::move(value), &AppModel::airPlayDevicesChanged);
}

void AppModel::setPhase(Phase value) {
    assign(this, phase_, value, &AppModel::phaseChanged);
    updateActivity();
}

void AppModel::setStatusText(std::string value) {
    assign(this, statusText_, std::move(value), &AppModel::statusTextChanged);
}

void AppModel::setLastError(std::optional<std::string> value) {
    // What the person was told belongs in the log a problem report sends.
    if (assign(this, lastError_, std::move(value), &AppModel::lastErrorChanged) && lastError_)
        Log::info("Told the user: " + *lastError_);
}

void AppModel::setStats(std::optional<CastSession::LiveStats> value) {
    stats_ = std::move(value);
    emit statsChanged();
}

void AppModel::setCastStarted(std::optional<double> value) {
    assign(this, castStarted_, value, &AppModel::castStartedChanged);
}

void AppModel::setNow(double value) { assign(this, now_, value, &AppModel::nowChanged); }

void AppModel::setCastingDeviceName(std::optional<std::string> value) {
    assign(this, castingDeviceName_, std::move(value), &AppModel::castingDeviceNameChanged);
}

void AppModel::setQualityID(int64_t value) {
    assign(this, qualityID_, value, &AppModel::qualityIDChanged);
    defaults_.set(SettingsKey::quality, qualityID_);
}

void AppModel::setBitrate(double value) {
    assign(this, bitrate_, value, &AppModel::bitrateChanged);
    defaults_.set(SettingsKey::bitrate, bitrate_);
}

void AppModel::setLatency(int64_t value) {
    assign(this, latency_, value, &AppModel::latencyChanged);
    defaults_.set(SettingsKey::delay, latency_);
}

void AppModel::setSendAudio(bool value) {
    assign(this, sendAudio_, value, &AppModel::sendAudioChanged);
    defaults_.set(SettingsKey::audio, sendAudio_);
}

void AppModel::setSilentMac(bool value) {
    assign(this, silentMac_, value, &AppModel::silentMacChanged);
    defaults_.set(SettingsKey::silentMac, silentMac_);
}

void AppModel::setPrivacyMode(bool value) {
    assign(this, privacyMode_, value, &AppModel::privacyModeChanged);
    defaults_.set(SettingsKey::privacyMode, privacyMode_);
}

void AppModel::setLaunchAtLoginValue(bool value) {
    assign(this, launchAtLogin_, value, &AppModel::launchAtLoginChanged);
}

void AppModel::setScreenPermission(bool value) {
    assign(this, screenPermission_, value, &AppModel::screenPermissionChanged);
}

void AppModel::setWaitingForPermission(bool value) {
    assign(this, waitingForPermission_, value, &AppModel::waitingForPermissionChanged);
}

void AppModel::setAudioPermissionNeeded(bool value) {
    assign(this, audioPermissionNeeded_, value, &AppModel::audioPermissionNeededChanged);
}

void AppModel::setShowOnboarding(bool value) {
    assign(this, showOnboarding_, value, &AppModel::showOnboardingChanged);
}

void AppModel::setLastFailure(std::optional<std::string> value) {
    assign(this, lastFailure_, std::move(value), &AppModel::lastFailureChanged);
}

void AppModel::setShareDiagnostics(bool value) {
    assign(this, shareDiagnostics_, value, &AppModel::shareDiagnosticsChanged);
    defaults_.set(SettingsKey::shareDiagnostics, shareDiagnostics_);
}

// ---- Derived values

const QualityPreset& AppModel::quality() const {
    const auto& table = qualities();
    auto it = std::find_if(table.begin(), table.end(), [&](const QualityPreset& p) { return p.id == qualityID_; });
    if (it != table.end()) return *it;
    return *std::find_if(table.begin(), table.end(), [](const QualityPreset& p) { return p.id == 1; });
}

std::optional<CastDevice> AppModel::selectedCastDevice() const {
    if (!selectedDevice_) return std::nullopt;
    for (const auto& d : devices_)
        if (d.id == *selectedDevice_) return d;
    return std::nullopt;
}

std::optional<std::string> AppModel::selectedDeviceName() const {
    if (auto d = selectedCastDevice()) return d->name;
    return std::nullopt;
}

// ---- Displays, windows, mode and quality

void AppModel::refreshDisplays() {
    if (desktopPicksSource()) return;  // the stored choice stays for the next X11 session
    std::vector<DisplayInfo> list = platform_.displays ? platform_.displays() : std::vector<DisplayInfo>{};
    setDisplays(list);
    auto listed = [&](uint32_t id) {
        return std::any_of(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == id; });
    };
    if (listed(selectedDisplay_)) return;
    uint32_t main = platform_.mainDisplayID ? platform_.mainDisplayID() : 0;
    if (listed(main) || list.empty())
        setSelectedDisplay(main);
    else
        setSelectedDisplay(list.front().id);
}

std::vector<WindowInfo> castableWindows(const std::vector<X11Window>& windows, int32_t ownPid) {
    std::vector<WindowInfo> out;
    for (const auto& w : windows) {
        // Layer 0 on X11: an ordinary window that is shown, not a notification pop-up.
        if (!w.viewable || w.notification || w.desktopOrDock) continue;
        if (w.frame.width < 160 || w.frame.height < 120) continue;
        if (w.appName.empty()) continue;  // no owning application
        if (w.pid == ownPid) continue;
        out.push_back({w.id, w.title.empty() ? w.appName : w.title, w.appName, w.pid});
    }
    // Plain byte order: case-sensitive, not localized.
    std::stable_sort(out.begin(), out.end(), [](const WindowInfo& a, const WindowInfo& b) {
        return std::tie(a.appName, a.title) < std::tie(b.appName, b.title);
    });
    return out;
}

void AppModel::refreshWindows() {
    if (desktopPicksSource()) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto source = platform_.windows;
    int32_t ownPid = platform_.ownPid;
    Queue::global(Priority::userInitiated)->async([weak, source, ownPid] {
        auto found = source ? source() : std::nullopt;
        auto list = castableWindows(found.value_or(std::vector<X11Window>{}), ownPid);
        Queue::main()->async([weak, list = std::move(list)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            std::optional<uint32_t> keep;
            if (self->selectedWindow_ &&
                std::any_of(list.begin(), list.end(), [&](const WindowInfo& w) { return w.id == *self->selectedWindow_; }))
                keep = self->selectedWindow_;
            else if (!list.empty())
                keep = list.front().id;
            self->setWindows(std::move(list));
            self->setSelectedWindow(keep);
        });
    });
}

void AppModel::selectMode(CastMode mode) {
    if (phase_ != Phase::idle) return;
    setMode(mode);
    if (mode == CastMode::window) refreshWindows();
}

void AppModel::selectQuality(const QualityPreset& preset) {
    if (preset.height == 0)
        if (auto device = selectedCastDevice()) TVMirrorMemory::forget(device->tvKey());
    setQualityID(preset.id);
}

// ---- The real platform

AppModel::Platform AppModel::Platform::standard() {
    Platform p;
    p.displays = [] {
        std::vector<DisplayInfo> list;
        if (auto x = X11Display::open())
            for (const auto& m : x->monitors()) list.push_back({m.id, m.name});
        return list;
    };
    p.mainDisplayID = [] {
        auto x = X11Display::open();
        return x ? x->mainDisplayID() : 0u;
    };
    p.windows = []() -> std::optional<std::vector<X11Window>> {
        auto x = X11Display::open();
        if (!x) return std::nullopt;
        return x->windows();
    };
    p.ownPid = int32_t(::getpid());
    p.displayServer = sessionDisplayServer();
    // Screens come and go through Qt's view of them; without a GUI application there is nothing to watch.
    p.observeScreens = [](std::function<void()> changed) -> std::vector<QMetaObject::Connection> {
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app) return {};
        auto call = [changed](QScreen*) { changed(); };
        return {QObject::connect(app, &QGuiApplication::screenAdded, app, call),
                QObject::connect(app, &QGuiApplication::screenRemoved, app, call),
                QObject::connect(app, &QGuiApplication::primaryScreenChanged, app, call)};
    };
    p.observeActivation = [](std::function<void()> active) -> std::vector<QMetaObject::Connection> {
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app) return {};
        return {QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                                 [active](Qt::ApplicationState state) {
                                     if (state == Qt::ApplicationActive) active();
                                 })};
    };
    p.screenAccessGranted = [] { return X11Display::accessGranted(); };
    p.launchAtLoginEnabled = [] { return LoginItem::status() == LoginItem::Status::enabled; };
    p.sendEvent = [](const std::string& type, std::map<std::string, std::string> payload) {
        Analytics::send(type, std::move(payload));
    };
    return p;
}

}  // namespace mira
