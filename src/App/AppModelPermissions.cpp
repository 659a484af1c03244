// Permissions and system integration: screen access (checked, polled and re-checked), the
// system-audio permission, relaunching, the login item and the activity held while casting.
#include <QCoreApplication>
#include <filesystem>

#include "App/AppModel.h"
#include "Platform/Desktop/Activity.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/Programs.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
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

bool AppModel::screenAccessPreflight() const { return screenPermission(); }

std::function<AudioCapturePermission::Status()> AppModel::systemAudioStatus() const {
    if (platform_.audioPermissionStatus) return platform_.audioPermissionStatus;
    return [] { return AudioCapturePermission::status(); };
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
    std::weak_ptr<AppModel> weak = weak_from_this();
    refreshPermissions([weak](bool granted) {
        if (auto self = weak.lock(); self && !granted) self->startPermissionPolling();
    });
}

void AppModel::recheckPermissionsOnActivation() { refreshPermissions(); }

void AppModel::startPermissionPolling() {
    if (permissionPoll_) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    // A display server slower than the poll gets one question at a time, not a queue of them.
    auto asking = std::make_shared<bool>(false);
    permissionPoll_ = Timer::repeating(Queue::main(), permissionPollInterval, [weak, asking] {
        auto self = weak.lock();
        if (!self || *asking) return;
        *asking = true;
        self->refreshPermissions([weak, asking](bool granted) {
            *asking = false;
            // A probe that answers after the poll has ended starts nothing a second time.
            if (auto s = weak.lock(); s && granted && s->permissionPoll_) s->permissionGranted();
        });
    });
}

void AppModel::permissionGranted() {
    if (permissionPoll_) permissionPoll_->cancel();
    permissionPoll_.reset();
    if (waitingForPermission() && dialogs.activate) dialogs.activate();
    setWaitingForPermission(false);
    if (lastError() && phase() == Phase::idle) setLastError(std::nullopt);
    startPendingCastIfReady();
}

void AppModel::requestScreenPermission() {
    // X11 has no prompt to show: the request is the check itself.
    refreshPermissions([](bool granted) {
        if (!granted) openPrivacySettings();
    });
}

void AppModel::relaunch() {
    bool started = platform_.startNewInstance ? platform_.startNewInstance() : startThisProgramAgain();
    if (!started) Log::info("Couldn't start a new instance; quitting anyway");
    auto terminate = platform_.terminate ? platform_.terminate : [] { QCoreApplication::quit(); };
    Queue::main()->async(terminate);
}

void AppModel::allowSystemAudio() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The status is a question to the sound server: asked in the background (without holding the
    // model, which is only ever let go on the main thread), acted on here.
    Queue::global(Priority::userInitiated)->async([weak, status = systemAudioStatus()] {
        auto answer = status();
        onMain(weak, [weak, answer](AppModel&) {
            if (answer != AudioCapturePermission::Status::undetermined) return openPrivacySettings();
            bool asked = AudioCapturePermission::request([weak](bool granted) {
                onMain(weak, [granted](AppModel&) {
                    if (!granted) openPrivacySettings();
                });
            });
            if (!asked) openPrivacySettings();
        });
    });
}

void AppModel::setLaunchAtLogin(bool enabled) {
    Result<void> changed = enabled ? LoginItem::registerApp() : LoginItem::unregisterApp();
    if (!changed) setLastError("Couldn't change the login item: " + changed.error().message());
    setLaunchAtLoginValue(LoginItem::status() == LoginItem::Status::enabled);
}

void AppModel::updateActivity() {
    if (phase() != Phase::idle && !activity_) {
        const std::string reason = "Casting to TV";
        if (platform_.holdActivity)
            activity_ = platform_.holdActivity(reason);
        else
            activity_ = Activity::begin(reason);
    } else if (phase() == Phase::idle && activity_) {
        activity_.reset();  // the inhibitor ends with it
    }
}

}  // namespace mira
