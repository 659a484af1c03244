/*
 * Keeps the application's choices of mode, quality, display and window, and refreshes the lists
 * they are picked from. The desktop is reached through the functions in Platform, several of which
 * may be left empty, so a model can be made without a real screen or services. make() constructs
 * the object and then calls create(), which connects the observers, reads the displays and, if
 * services are wanted, starts browsing. Windows are listed on a background queue and the result is
 * stored from the main queue. Delayed and observed callbacks hold the model weakly.
 */
#include "App/AppModel.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <tuple>

#include "App/QtMainQueue.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/SystemInfo.h"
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
    // Reached only by a value outside the enumeration.
    return "mirror";
}

// Compares with rawValue(), so both directions share one spelling. The match is exact, and unknown
// text gives nullopt rather than a default mode.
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
    // The first field is the id that is stored, not the position: id 3 stands first. The row with
    // id 1 must stay, because quality() falls back to it without checking that it was found.
    // Height 0 marks the native choice, which selectQuality() treats specially.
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

// The pointer is allocated and never deleted, so the shared model is not destroyed among the other
// statics at exit.
std::shared_ptr<AppModel>& sharedStorage() {
    static auto* model = new std::shared_ptr<AppModel>;
    return *model;
}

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

// Two steps, because weak_from_this() yields nothing until a shared_ptr owns the object; create()
// could not run inside the constructor.
std::shared_ptr<AppModel> AppModel::make(Platform platform) {
    auto model = std::shared_ptr<AppModel>(new AppModel(std::move(platform)));
    model->create();
    return model;
}

AppModel::AppModel(Platform platform) : platform_(std::move(platform)), defaults_(Defaults::standard()) {}

AppModel::~AppModel() {
    // The observers' connections belong to Qt objects that can outlive the model, so they are cut
    // here.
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
            // The model may be gone after the two seconds; then no event is sent.
            if (auto self = weak.lock())
                if (self->platform_.sendEvent) self->platform_.sendEvent("app.launched", {});
        });
    // One source can return several connections, and all go into bag_ for the destructor. An empty
    // function means there is nothing to watch.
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
    // Comes before the check for services, so a model made without them still has its displays.
    refreshDisplays();
    if (!platform_.startServices) return;
    checkScreenPermissionAtCreation();
    startBrowsing();
    startAirPlayBrowsing();
}

// ---- Published values

void AppModel::phaseWritten(bool) { updateActivity(); }

void AppModel::lastErrorWritten(bool changed) {
    // What the person was told belongs in the log a problem report sends.
    if (changed && lastError()) Log::info("Told the user: " + *lastError());
}

// ---- Derived values

const QualityPreset& AppModel::quality() const {
    const auto& table = qualities();
    auto it = std::find_if(table.begin(), table.end(), [&](const QualityPreset& p) { return p.id == qualityID(); });
    if (it != table.end()) return *it;
    return *std::find_if(table.begin(), table.end(), [](const QualityPreset& p) { return p.id == 1; });
}

// Looks the id up in the current list each time. A selected device that has left the list gives
// nullopt, though its id stays selected.
std::optional<CastDevice> AppModel::selectedCastDevice() const {
    if (!selectedDevice()) return std::nullopt;
    for (const auto& d : devices())
        if (d.id == *selectedDevice()) return d;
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
    if (listed(selectedDisplay())) return;
    // The selected display is gone, so the main one is preferred, then the first listed. With
    // displays 5 and 7 and 9 selected, main 7 gives 7, while main 3 gives 5. An empty list takes
    // the main id as it is, possibly 0.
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
        // Either side being too small is enough: 159x600 is dropped, 160x120 stays.
        if (w.frame.width < 160 || w.frame.height < 120) continue;
        if (w.appName.empty()) continue;  // no owning application
        if (w.pid == ownPid) continue;
        // An untitled window is shown under its application's name, so the title is never empty.
        out.push_back({w.id, w.title.empty() ? w.appName : w.title, w.appName, w.pid});
    }
    // Plain byte order: case-sensitive, not localized.
    std::stable_sort(out.begin(), out.end(), [](const WindowInfo& a, const WindowInfo& b) {
        // Application first, then title, so "Zed" comes before "alpha". Equal pairs keep the order
        // they arrived in.
        return std::tie(a.appName, a.title) < std::tie(b.appName, b.title);
    });
    return out;
}

void AppModel::refreshWindows() {
    if (desktopPicksSource()) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Copied out before the jump to the other queue, so the background work never touches the
    // model.
    auto source = platform_.windows;
    int32_t ownPid = platform_.ownPid;
    Queue::global(Priority::userInitiated)->async([weak, source, ownPid] {
        // A failed listing counts as an empty one, which also clears the selection below.
        auto found = source ? source() : std::nullopt;
        auto list = castableWindows(found.value_or(std::vector<X11Window>{}), ownPid);
        Queue::main()->async([weak, list = std::move(list)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // Decided against the selection at this moment, not when the refresh began, so a
            // choice made meanwhile survives if its window is listed. Must be worked out before
            // the list is moved away.
            std::optional<uint32_t> keep;
            if (self->selectedWindow() &&
                std::any_of(list.begin(), list.end(), [&](const WindowInfo& w) { return w.id == *self->selectedWindow(); }))
                keep = self->selectedWindow();
            else if (!list.empty())
                keep = list.front().id;
            self->setWindows(std::move(list));
            self->setSelectedWindow(keep);
        });
    });
}

void AppModel::selectMode(CastMode mode) {
    // The mode cannot change while a cast is under way.
    if (phase() != Phase::idle) return;
    setMode(mode);
    if (mode == CastMode::window) refreshWindows();
}

void AppModel::selectQuality(const QualityPreset& preset) {
    // Choosing native drops what is remembered for the selected TV, even if native was already
    // chosen. Without a selected device there is nothing to forget.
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
        // Tells a display that could not be opened from one with no windows.
        if (!x) return std::nullopt;
        return x->windows();
    };
    p.ownPid = int32_t(SystemInfo::processId());
    p.displayServer = sessionDisplayServer();
    // Screens come and go through Qt's view of them; without a GUI application there is nothing to watch.
    p.observeScreens = [](std::function<void()> changed) -> std::vector<QMetaObject::Connection> {
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app) return {};
        // Which screen changed is ignored, since refreshDisplays() reads the whole list again.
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
                                     // Leaving the foreground is also reported by this signal and
                                     // is ignored.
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
