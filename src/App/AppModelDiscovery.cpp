#include "App/AppModel.h"

// STUBS: placeholders so that the model links; the TV discovery work replaces this file.
namespace mira {

void AppModel::startBrowsing() {}
void AppModel::startAirPlayBrowsing() {}
void AppModel::mergeDevices() {}
void AppModel::loadManualDevices() {}
void AppModel::networkSearch() {}
void AppModel::addDevice(const std::string&, bool) {}
void AppModel::promptAddDevice() {}

}  // namespace mira
