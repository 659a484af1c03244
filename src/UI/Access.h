#pragma once
// Keyboard helpers of the views: buttons that take the focus and react to Return as well as
// Space, and pickers named by their title.
#include <QAbstractButton>
#include <QComboBox>

namespace mira::Access {

// Reachable with Tab, named for assistive tools, and clicked by Return or Enter.
void makeKeyboardButton(QAbstractButton* button, const QString& accessibleName);

// A picker with its title before it, laid out as `owner`'s row (the picker takes the spare
// width; more may follow it); `size` is the text size.
QComboBox* titledPicker(const QString& title, const char* objectName, double size, QWidget* owner);

}  // namespace mira::Access
