#pragma once
#include <QString>
#include <QWidget>

namespace mira {

// Stands in for a list the program cannot see: the desktop's own chooser asks as the cast starts.
QWidget* desktopChoiceNote(const QString& what, QWidget* parent);

}  // namespace mira
