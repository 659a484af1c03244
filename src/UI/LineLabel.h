#pragma once
// One line of text, cut with an ellipsis where its space is short: a long name from the
// network never widens the window it is in.
#include "UI/TextLabel.h"

namespace mira {

class LineLabel : public TextLabel {
    Q_OBJECT

public:
    explicit LineLabel(const QString& text = {}, QWidget* parent = nullptr) : TextLabel(text, parent) {}
    QSize minimumSizeHint() const override;
    // The text as drawn in the present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A line label in the given font and colour.
LineLabel* makeLineLabel(const QString& text, double size, QFont::Weight weight, const QColor& color,
                         QWidget* parent);

}  // namespace mira
