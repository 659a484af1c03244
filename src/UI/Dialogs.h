#pragma once
// The model's modal questions as desktop dialogs: the TV address, the open panels (the
// desktop's own file dialog, through its portal where one runs) and the one-button alert.
#include <functional>

#include <QString>
#include <QStringList>

#include "App/AppModel.h"

class QWidget;

namespace mira::Dialogs {

// The open panel's name filters: the panel's extensions and every suffix the desktop's MIME
// database knows for its kinds ("video/*", ...), then "All files".
QStringList nameFilters(const AppModel::OpenPanel& panel);

// Sets model.dialogs; `window` gives the window the dialogs belong to (may be null).
void install(AppModel& model, std::function<QWidget*()> window, std::function<void()> activate);

}  // namespace mira::Dialogs
