/*
 * Draws one line cut to the present width and reports sizes that let a layout squeeze it. A
 * middle-cut label has its width hint ignored, while other cuts keep the base hint and only lower
 * the minimum.
 */
#include "UI/LineLabel.h"

#include <algorithm>

#include <QPainter>

#include "UI/Theme.h"

namespace mira {

LineLabel::LineLabel(const QString& text, QWidget* parent, Qt::TextElideMode cut) : TextLabel(text, parent), cut_(cut) {
    if (cut == Qt::ElideMiddle) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize LineLabel::sizeHint() const {
    if (cut_ == Qt::ElideMiddle) return {fontMetrics().horizontalAdvance(text()), fontMetrics().height()};
    return TextLabel::sizeHint();
}

QSize LineLabel::minimumSizeHint() const {
    if (cut_ == Qt::ElideMiddle) return {0, fontMetrics().height()};
    const QSize full = TextLabel::minimumSizeHint();
    // The least width is an ellipsis plus the margins, unless the base asks for less: with 6 and
    // 12 the answer is 6.
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + contentsMargins().left() +
                      contentsMargins().right();
    return {std::min(full.width(), least), full.height()};
}

QString LineLabel::shownText() const {
    return fontMetrics().elidedText(text(), cut_, contentsRect().width());
}

void LineLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(foregroundRole()));
    // The single-line flag turns line breaks in the text into spaces.
    p.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

LineLabel* makeLineLabel(const QString& text, double size, QFont::Weight weight, const QColor& color,
                         QWidget* parent) {
    auto* label = new LineLabel(text, parent);
    Theme::style(label, size, weight, color);
    return label;
}

}  // namespace mira
