#include "UI/TextLabel.h"

#include "UI/Theme.h"

namespace mira {

TextLabel::TextLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Before the text: markup in a name must never be read.
    setTextFormat(Qt::PlainText);
    setForegroundRole(QPalette::WindowText);
    setText(text);
}

TextLabel* makeLabel(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    Theme::style(label, size, weight, color);
    return label;
}

}  // namespace mira
