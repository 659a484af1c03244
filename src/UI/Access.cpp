/*
 * Sets up buttons and pickers for use without a mouse. makeKeyboardButton() attaches an event
 * filter that sees key presses before the button does, while titledPicker() ties a combo box to
 * its label and gives both the same wording.
 */
#include "UI/Access.h"

#include <QHBoxLayout>
#include <QKeyEvent>

#include "UI/Layouts.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira::Access {

namespace {
// Clicks its button on Return or Enter, as Space already does.
class ReturnClicks : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter carries KeypadModifier, so that one is let through; Ctrl+Return and
        // the like stay free for other uses.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->isEnabled()) return false;
        button->click();
        // Consumes the key, so neither the button nor its parents handle it again.
        return true;
    }
};
}  // namespace

void makeKeyboardButton(QAbstractButton* button, const QString& accessibleName) {
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAccessibleName(accessibleName);
    // The button owns the filter, which is deleted with it.
    button->installEventFilter(new ReturnClicks(button));
}

QComboBox* titledPicker(const QString& title, const char* objectName, double size, QWidget* owner) {
    auto* row = rowOf(owner, 8);
    auto* label = makeLabel(title, size, QFont::Normal, Theme::primary(owner), owner);
    auto* picker = new QComboBox(owner);
    picker->setObjectName(objectName);
    picker->setAccessibleName(title);
    picker->setFont(Theme::font(size));
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label->setBuddy(picker);
    row->addWidget(label);
    row->addWidget(picker, 1);
    return picker;
}

}  // namespace mira::Access
