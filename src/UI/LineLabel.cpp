#include "UI/LineLabel.h"

#include <algorithm>

#include <QPainter>

#include "UI/Theme.h"

namespace mira {

QSize LineLabel::minimumSizeHint() const {
    const QSize full = TextLabel::minimumSizeHint();
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + contentsMargins().left() +
                      contentsMargins().right();
    return {std::min(full.width(), least), full.height()};
}

QString LineLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void LineLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(foregroundRole()));
    p.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

LineLabel* makeLineLabel(const QString& text, double size, QFont::Weight weight, const QColor& color,
                         QWidget* parent) {
    auto* label = new LineLabel(text, parent);
    Theme::style(label, size, weight, color);
    return label;
}

}  // namespace mira
