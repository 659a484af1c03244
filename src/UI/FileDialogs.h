#pragma once
// The open panels of media mode on the desktop's file dialog (Qt's own dialog when there is
// no display). A chosen file that cannot be used is answered with a message in the model's
// last error and counts as cancelled.
#include <filesystem>
#include <optional>

#include <QString>

#include "App/AppModel.h"

class QWidget;

namespace mira::FileDialogs {

// The dialog's filter lines for a panel: its kinds and extensions first, then every file.
QStringList nameFilters(const AppModel::OpenPanel& panel, const QString& kindName);

std::optional<std::filesystem::path> chooseMediaFile(AppModel& model, QWidget* parent = nullptr);
std::optional<std::filesystem::path> chooseSubtitleFile(AppModel& model,
                                                        const std::optional<std::filesystem::path>& startFolder,
                                                        QWidget* parent = nullptr);

// Why a subtitle file cannot be used, in words for the user; none when it can be read.
std::optional<QString> subtitleRefusal(const std::filesystem::path& file);

}  // namespace mira::FileDialogs
