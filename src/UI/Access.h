#pragma once
// Keyboard and text helpers of the views added after the first components: buttons that
// take the focus and react to Return as well as Space, and labels that show outside text
// as it is, never as markup.
#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>

namespace mira::Access {

// Reachable with Tab, named for assistive tools, and clicked by Return or Enter.
void makeKeyboardButton(QAbstractButton* button, const QString& accessibleName);

// A label that shows its text as plain text in the given font and colour.
QLabel* plainLabel(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent);

// A picker with its title before it, both added to `row` (the picker takes the spare width);
// `size` is the text size.
QComboBox* titledPicker(const QString& title, const char* objectName, double size, QBoxLayout* row, QWidget* parent);

}  // namespace mira::Access
