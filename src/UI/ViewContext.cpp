/*
 * Connects the views' actions to the model and the desktop services, and holds the flag that says
 * whether a screenshot is being rendered.
 */
#include "UI/ViewContext.h"

#include "App/Diagnostics.h"
#include "Platform/Desktop/Workspace.h"
#include "UI/MediaSummary.h"

namespace mira {

// Most of these closures hold the model by reference, so it must outlive the returned actions and
// every copy of them. The address and media calls do not use it.
ViewActions ViewActions::forModel(AppModel& model) {
    ViewActions a;
    a.toggleCasting = [&model] { model.toggleCasting(); };
    a.promptAddDevice = [&model] { model.promptAddDevice(); };
    a.allowSystemAudio = [&model] { model.allowSystemAudio(); };
    a.relaunch = [&model] { model.relaunch(); };
    a.requestScreenPermission = [&model] { model.requestScreenPermission(); };
    a.sendReport = [&model] { Diagnostics::send(model); };
    a.openAddress = [](const std::string& address) { Workspace::open(address); };
    a.canOpenAddress = [](const std::string& address) { return Workspace::canOpen(address); };
    a.describeMedia = MediaSummary::describe;
    return a;
}

bool canOpen(const ViewActions& actions, std::string_view address) {
    return !actions.canOpenAddress || actions.canOpenAddress(std::string(address));
}

namespace UIRenderer {
namespace {
bool rendering = false;
}
bool isRendering() { return rendering; }
void setRendering(bool value) { rendering = value; }
}  // namespace UIRenderer

}  // namespace mira
