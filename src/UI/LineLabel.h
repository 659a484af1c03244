#pragma once
// One line of text, cut with an ellipsis where its space is short: a long name from the
// network never widens the window it is in. A file name is cut in the middle ("The Long…Cut.mp4"),
// so both its start and its extension stay in sight.
#include "UI/TextLabel.h"

namespace mira {

class LineLabel : public TextLabel {
    Q_OBJECT

public:
    // `cut` is where the text loses its letters: Qt::ElideRight or Qt::ElideMiddle. A label cut
    // in the middle takes the width it is given, never asks for its text's, and is one line of
    // its font high.
    explicit LineLabel(const QString& text = {}, QWidget* parent = nullptr, Qt::TextElideMode cut = Qt::ElideRight);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The text as drawn in the present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Qt::TextElideMode cut_;
};

// A line label in the given font and colour.
LineLabel* makeLineLabel(const QString& text, double size, QFont::Weight weight, const QColor& color,
                         QWidget* parent);

}  // namespace mira
