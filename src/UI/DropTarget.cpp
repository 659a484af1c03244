/*
 * Replaces the tile button's painting with a dashed border, an accent fill while targeted and a
 * focus ring. setTargeted only records the state and requests a repaint; paintEvent reads it.
 */
#include "UI/DropTarget.h"

#include <QPainter>
#include <QPainterPath>

#include "UI/Theme.h"

namespace mira {

DropTarget::DropTarget(QBoxLayout* content, QWidget* parent) : TileButton(content, 10, parent) {}

void DropTarget::setTargeted(bool targeted) {
    if (targeted == targeted_) return;
    targeted_ = targeted;
    update();
}

void DropTarget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r(rect());
    if (targeted_) {
        QColor fill = Theme::accent();
        fill.setAlphaF(0.08f);
        Theme::fillRounded(p, r, 10, Theme::Fill::of(fill));
    }
    // The border lies inside the edge.
    const double width = 1.2;
    QPainterPath border;
    // Half of the 1.2 pen is 0.6, so the path is inset by 0.6 and its radius becomes 9.4.
    border.addRoundedRect(r.adjusted(width / 2, width / 2, -width / 2, -width / 2), 10 - width / 2, 10 - width / 2);
    QPen pen(targeted_ ? Theme::accent() : Theme::primary(this, 0.2), width, Qt::CustomDashLine, Qt::FlatCap,
             Qt::MiterJoin);
    // Qt counts dashes in pen widths.
    pen.setDashPattern({5 / width, 4 / width});
    pen.setMiterLimit(10);
    p.strokePath(border, pen);
    // The focus ring shows only while the keyboard moves the focus.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QPen focus(Theme::accent(), 1.5);
        p.setPen(focus);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 8, 8);
    }
}

}  // namespace mira
