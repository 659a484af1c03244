#pragma once
// The model's modal questions as desktop dialogs: the TV address and the one-button alert.
// The open panels come with the media views.
#include <functional>

#include "App/AppModel.h"

class QWidget;

namespace mira::Dialogs {

// Sets model.dialogs; `window` gives the window the dialogs belong to (may be null).
void install(AppModel& model, std::function<QWidget*()> window, std::function<void()> activate);

}  // namespace mira::Dialogs
