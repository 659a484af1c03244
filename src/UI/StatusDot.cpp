/*
 * Paints a 7 pixel disc in the middle of a fixed 13 pixel square, so switching the glow on or off
 * never changes the layout.
 */
#include "UI/StatusDot.h"

#include <QPainter>

namespace mira {

namespace {
constexpr int kDot = 7;
constexpr int kGlow = StatusDot::glowReach;
}  // namespace

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(kDot + 2 * kGlow, kDot + 2 * kGlow); }

void StatusDot::set(const QColor& color, bool glow) {
    if (color == color_ && glow == glow_) return;
    color_ = color;
    glow_ = glow;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QPointF centre(width() / 2.0, height() / 2.0);
    if (glow_) {
        QRadialGradient halo(centre, kDot / 2.0 + kGlow);
        QColor inner = color_, outer = color_;
        inner.setAlphaF(0.7f);
        outer.setAlphaF(0);
        // The halo's radius is 6.5 and the dot's 3.5, so the fade starts at 7 / 13, about 0.54,
        // right at the dot's edge, and reaches zero at the rim.
        halo.setColorAt(kDot / (kDot + 2.0 * kGlow), inner);
        halo.setColorAt(1, outer);
        p.setBrush(halo);
        p.drawEllipse(centre, kDot / 2.0 + kGlow, kDot / 2.0 + kGlow);
    }
    p.setBrush(color_);
    p.drawEllipse(centre, kDot / 2.0, kDot / 2.0);
}

}  // namespace mira
