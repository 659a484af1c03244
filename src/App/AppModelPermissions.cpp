#include "App/AppModel.h"

// STUBS: placeholders so that the model links; the permissions work replaces this file.
namespace mira {

void AppModel::refreshPermissions(std::function<void(bool)> completion) {
    if (completion) completion(screenPermission_);
}
void AppModel::checkScreenPermissionAtCreation() {}
void AppModel::recheckPermissionsOnActivation() {}
void AppModel::startPermissionPolling() {}
void AppModel::permissionGranted() {}
void AppModel::requestScreenPermission() {}
void AppModel::relaunch() {}
void AppModel::allowSystemAudio() {}
void AppModel::setLaunchAtLogin(bool enabled) { setLaunchAtLoginValue(enabled); }
void AppModel::updateActivity() {}

}  // namespace mira
