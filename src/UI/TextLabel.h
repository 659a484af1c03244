#pragma once
// A label that shows its text as written, never as markup: what views show comes from TVs,
// the network, files and logs. It draws in its own colour, inside a button too.
#include <QLabel>

namespace mira {

class TextLabel : public QLabel {
    Q_OBJECT

public:
    explicit TextLabel(const QString& text = {}, QWidget* parent = nullptr);
};

// A plain-text label in the given font and colour.
TextLabel* makeLabel(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent);

}  // namespace mira
