/*
 * Draws a button as bare accent-coloured text, with a fixed size policy that holds it to its
 * text's width plus two pixels.
 */
#include "UI/LinkButton.h"

#include <QPainter>

#include "UI/Theme.h"

namespace mira {

LinkButton::LinkButton(const QString& text, double fontSize, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setFont(Theme::font(fontSize));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
    QFontMetrics m(font());
    return {m.horizontalAdvance(text()) + 2, m.height()};
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = Theme::accent();
    if (isDown()) c = c.darker(130);
    // Tested after the pressed state, so the disabled colour replaces the darker one.
    if (!isEnabled()) c = Theme::tertiary(this);
    p.setPen(c);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace mira
