// Permissions and system integration: screen access (checked, polled and re-checked), the
// system-audio permission, relaunching, the login item and the activity held while casting.
#include <QCoreApplication>
#include <filesystem>

#include "App/AppModel.h"
#include "Platform/Activity.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/LoginItem.h"
#include "Platform/Programs.h"
#include "Platform/Workspace.h"
#include "Support/AudioPermission.h"

namespace mira {

namespace {

constexpr double permissionPollInterval = 1.5;

void openPrivacySettings() { Workspace::open(std::string(Workspace::privacySettingsAddress)); }

bool startThisProgramAgain() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && Programs::launch(self, {});
}

}  // namespace

bool AppModel::screenAccessPreflight() const {
    return platform_.screenAccessGranted && platform_.screenAccessGranted();
}

void AppModel::refreshPermissions(std::function<void(bool granted)> completion) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The probe talks to the display server: never on the main thread.
    Queue::global(Priority::userInitiated)->async([weak, probe = platform_.screenAccessGranted, completion] {
        bool granted = probe && probe();
        Queue::main()->async([weak, granted, completion] {
            auto self = weak.lock();
            if (!self) return;
            self->setScreenPermission(granted);
            if (completion) completion(granted);
        });
    });
}

void AppModel::checkScreenPermissionAtCreation() {
    if (screenAccessPreflight()) return setScreenPermission(true);
    std::weak_ptr<AppModel> weak = weak_from_this();
    refreshPermissions([weak](bool granted) {
        if (auto self = weak.lock(); self && !granted) self->startPermissionPolling();
    });
}

void AppModel::recheckPermissionsOnActivation() {
    if (screenAccessPreflight()) setScreenPermission(true);
    else refreshPermissions();
}

void AppModel::startPermissionPolling() {
    if (permissionPoll_) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    permissionPoll_ = Timer::repeating(Queue::main(), permissionPollInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->screenAccessPreflight()) {
            self->setScreenPermission(true);
            return self->permissionGranted();
        }
        self->refreshPermissions([weak](bool granted) {
            // A probe that answers after the poll has ended starts nothing a second time.
            if (auto s = weak.lock(); s && granted && s->permissionPoll_) s->permissionGranted();
        });
    });
}

void AppModel::permissionGranted() {
    if (permissionPoll_) permissionPoll_->cancel();
    permissionPoll_.reset();
    if (waitingForPermission_ && dialogs.activate) dialogs.activate();
    setWaitingForPermission(false);
    if (lastError_ && phase_ == Phase::idle) setLastError(std::nullopt);
    startPendingCastIfReady();
}

void AppModel::requestScreenPermission() {
    // X11 has no prompt to show: the request is the check itself.
    if (!screenAccessPreflight()) openPrivacySettings();
}

void AppModel::relaunch() {
    bool started = platform_.startNewInstance ? platform_.startNewInstance() : startThisProgramAgain();
    if (!started) Log::info("Couldn't start a new instance; quitting anyway");
    auto terminate = platform_.terminate ? platform_.terminate : [] { QCoreApplication::quit(); };
    Queue::main()->async(terminate);
}

void AppModel::allowSystemAudio() {
    if (AudioCapturePermission::status() != AudioCapturePermission::Status::undetermined) return openPrivacySettings();
    std::weak_ptr<AppModel> weak = weak_from_this();
    bool asked = AudioCapturePermission::request([weak](bool granted) {
        Queue::main()->async([weak, granted] {
            if (weak.lock() && !granted) openPrivacySettings();
        });
    });
    if (!asked) openPrivacySettings();
}

void AppModel::setLaunchAtLogin(bool enabled) {
    std::string why;
    bool ok = enabled ? LoginItem::registerApp(&why) : LoginItem::unregisterApp(&why);
    if (!ok) setLastError("Couldn't change the login item: " + why);
    setLaunchAtLoginValue(LoginItem::status() == LoginItem::Status::enabled);
}

void AppModel::updateActivity() {
    if (phase_ != Phase::idle && !activity_) {
        activity_ = Activity::begin("Casting to TV");
    } else if (phase_ == Phase::idle && activity_) {
        activity_.reset();  // the inhibitor ends with it
    }
}

}  // namespace mira
