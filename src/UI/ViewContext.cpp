#include "UI/ViewContext.h"

namespace mira {

ViewActions ViewActions::forModel(AppModel& model) {
    ViewActions a;
    a.toggleCasting = [&model] { model.toggleCasting(); };
    a.promptAddDevice = [&model] { model.promptAddDevice(); };
    a.allowSystemAudio = [&model] { model.allowSystemAudio(); };
    a.relaunch = [&model] { model.relaunch(); };
    a.requestScreenAccess = [&model] {
        model.requestScreenPermission();
        return model.screenPermission();
    };
    return a;
}

ModelView::ModelView(ViewContext& context, QWidget* parent) : QWidget(parent), context_(context) {}

void ModelView::follow(std::initializer_list<void (AppModel::*)()> changes) {
    for (auto change : changes) connect(&context_.model, change, this, [this] { refresh(); });
}

namespace UIRenderer {
namespace {
bool rendering = false;
}
bool isRendering() { return rendering; }
void setRendering(bool value) { rendering = value; }
}  // namespace UIRenderer

}  // namespace mira
