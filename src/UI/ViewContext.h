#pragma once
// What every view is built with: the shared model it reads and writes, and the calls that
// reach beyond the model's own values (casting, dialogs, system services). The application
// shell sets these once; tests replace them to see which one a view made.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "App/AppModel.h"

class QWidget;

namespace mira {

struct ViewActions {
    std::function<void()> toggleCasting;
    std::function<void()> promptAddDevice;
    std::function<void()> allowSystemAudio;
    std::function<void()> relaunch;
    // Writes the problem report of the model and hands it to the mail program.
    std::function<void()> sendReport;
    // Asks for screen-capture access and opens the privacy settings when it is refused.
    std::function<void()> requestScreenPermission;
    // Opens a web, mail or system-settings address.
    std::function<void(const std::string&)> openAddress;
    // Whether this desktop has a program for the address: a control that would lead nowhere is
    // left out. Unset: every address can be opened.
    std::function<bool(const std::string&)> canOpenAddress;
    // The one-line summary of a chosen media file, handed to `done` (MediaSummary::describe).
    std::function<void(const std::optional<std::filesystem::path>& file, std::function<void(std::string)> done)>
        describeMedia;

    // The model's own functions and the desktop's services.
    static ViewActions forModel(AppModel& model);
};

struct ViewContext;
// Builds a view of the media mode for the mode detail (compact or not, with its parent).
using ViewMaker = std::function<QWidget*(ViewContext&, bool compact, QWidget* parent)>;

struct ViewContext {
    explicit ViewContext(AppModel& m) : model(m), actions(ViewActions::forModel(m)) {}
    AppModel& model;
    ViewActions actions;
    // The media chooser and the now-playing card; the mode detail shows nothing for media
    // mode while they are unset.
    ViewMaker makeMediaDropZone;
    ViewMaker makeNowPlayingCard;
};

// Whether `address` can be opened here (see ViewActions::canOpenAddress).
bool canOpen(const ViewActions& actions, std::string_view address);

// Calls `action` when it is set.
template <typename F, typename... A>
auto perform(const F& action, A&&... args) {
    using R = decltype(action(std::forward<A>(args)...));
    if (!action) return R();
    return action(std::forward<A>(args)...);
}

// The screenshot renderer's process-wide flag: while set, views draw static stand-ins for
// live controls.
namespace UIRenderer {
bool isRendering();
void setRendering(bool rendering);
}  // namespace UIRenderer

}  // namespace mira
