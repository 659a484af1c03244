/*
 * Wraps one content widget in a padded box and paints a faint rounded fill with a thin border
 * behind it.
 */
#include "UI/Card.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "UI/Theme.h"

namespace mira {

Card::Card(double padding, QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* box = new QVBoxLayout(this);
    int p = qRound(padding);
    box->setContentsMargins(p, p, p, p);
    box->addWidget(content);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRectF r(rect());
    Theme::fillRounded(p, r, 12, Theme::Fill::of(Theme::primary(this, 0.045)));
    // The border lies inside the edge.
    QPainterPath border;
    // The pen is 1 wide and centred on the path, so an inset of 0.5 keeps the whole stroke inside
    // the widget; the radius shrinks equally, from 12 to 11.5.
    border.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Theme::primary(this, 0.08), 1);
    pen.setMiterLimit(10);
    p.strokePath(border, pen);
}

}  // namespace mira
