/*
 * Draws eight spokes fading around a circle and turns them one place every 80 ms, with the timer
 * running only between a show and a hide event.
 */
#include "UI/Spinner.h"

#include <QPainter>

#include "UI/Theme.h"

namespace mira {

Spinner::Spinner(QWidget* parent, const QColor& tint) : QWidget(parent), tint_(tint) {
    setFixedSize(sizeHint());
    timer_.setInterval(80);
    // Drawing only: the turn has no meaning beyond the picture.
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 8;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor base = tint_.isValid() ? tint_ : Theme::primary(this);
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 8; ++i) {
        QColor c = base;
        // At step_ 1, spoke 0 gives (0 + 8 - 1) % 8 = 7, so alpha 1.0, and spoke 1 gives 0, so
        // 0.2. Adding 8 keeps the left side of % from going negative.
        c.setAlphaF(float(0.2 + 0.8 * ((i + 8 - step_) % 8) / 7.0));
        p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        p.rotate(45);
    }
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

}  // namespace mira
