#include "App/AppModel.h"

// STUBS: placeholders so that the model links; the casting work replaces this file.
namespace mira {

void AppModel::toggleCasting() {}
void AppModel::cancelPendingCast() {}
void AppModel::startCasting(std::optional<std::string>) {}
void AppModel::startPendingCastIfReady() {}
void AppModel::beginSession(const CastDevice&) {}
int64_t AppModel::nativeHeight() { return 1080; }
void AppModel::reset() {}

}  // namespace mira
