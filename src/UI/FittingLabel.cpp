/*
 * Draws text at the largest size that fits the width, going down in steps of 0.25, and cuts it
 * only when the smallest size is still too wide.
 */
#include "UI/FittingLabel.h"

#include <QPainter>

#include "UI/Theme.h"

namespace mira {

FittingLabel::FittingLabel(double size, double minimumScale, QWidget* parent)
    : TextLabel({}, parent), size_(size), minimumScale_(minimumScale) {
    setFont(Theme::font(size));
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize FittingLabel::minimumSizeHint() const { return {0, TextLabel::minimumSizeHint().height()}; }

// The floor is tested before each step: size 20 with scale 0.83 has its floor at 16.6, so it stops
// at 16.75.
double FittingLabel::fittedSize() const {
    double fitted = size_;
    const double least = size_ * minimumScale_;
    while (fitted - 0.25 >= least &&
           QFontMetricsF(Theme::font(fitted, font().weight())).horizontalAdvance(text()) > width())
        fitted -= 0.25;
    return fitted;
}

void FittingLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = Theme::font(fittedSize(), font().weight());
    p.setFont(f);
    p.setPen(palette().color(QPalette::WindowText));
    QString shown = QFontMetrics(f).elidedText(text(), Qt::ElideRight, width());
    p.drawText(rect(), int(alignment()), shown);
}

}  // namespace mira
