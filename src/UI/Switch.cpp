/*
 * A click does not flip the switch by itself: it passes the opposite of on_ to onFlip, and the
 * picture changes when setOn() is called.
 */
#include "UI/Switch.h"

#include <QPainter>

#include "UI/Theme.h"

namespace mira {

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onFlip && !still_) onFlip(!on_);
    });
}

void Switch::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    update();
}

void Switch::setStill(bool still) {
    still_ = still;
    // This stops the mouse only; a key press can still emit clicked, which is why the click
    // handler checks still_ as well.
    setAttribute(Qt::WA_TransparentForMouseEvents, still);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    QRectF capsule(0, 0, 30, 18);
    Theme::fillRounded(p, capsule, 9, Theme::Fill::of(on_ ? Theme::accent() : Theme::primary(this, 0.18)));
    // The knob's left edge is at 14 when on and at 2 when off, a gap of 2 to the nearer end.
    QRectF knob(on_ ? 30 - 2 - 14 : 2, 2, 14, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(knob.adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Theme::white());
    p.drawEllipse(knob);
}

}  // namespace mira
