#include "App/AppModel.h"

// STUBS until the attempt statistics land.
namespace mira {

void AppModel::attemptBegan(const std::string&, const CastDevice&) {}
void AppModel::attemptStarted(std::map<std::string, std::string>) {}
void AppModel::attemptEnded(const std::optional<std::string>&) {}

}  // namespace mira
