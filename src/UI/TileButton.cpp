#include "UI/TileButton.h"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QPainter>

namespace mira {

TileButton::TileButton(QBoxLayout* content, double radius, QWidget* parent) : QAbstractButton(parent), radius_(radius) {
    setLayout(content);
    // Narrower than its content's wish where the window is: its texts cut themselves.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

void TileButton::setFill(const Theme::Fill& fill) {
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

void TileButton::passPointerThrough() {
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TileButton::setOpacity(double opacity) {
    if (opacity == opacity_) return;
    opacity_ = opacity;
    // The content's own painting is held back while the tile draws it (eventFilter).
    for (auto* child : findChildren<QWidget*>()) child->installEventFilter(this);
    update();
}

bool TileButton::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && opacity_ < 1 && !layering_) return true;
    return QAbstractButton::eventFilter(watched, event);
}

void TileButton::paintEvent(QPaintEvent*) {
    if (opacity_ >= 1) {
        QPainter p(this);
        Theme::fillRounded(p, QRectF(rect()), radius_, fill_);
        return;
    }
    // Fill and content go into one layer that is laid down at the opacity, so that the text
    // is not seen through a fill that is itself see-through. The layer is drawn before this
    // widget's painter begins: the content's rendering must not run inside it.
    const qreal ratio = devicePixelRatioF();
    QPixmap layer(size() * ratio);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        Theme::fillRounded(lp, QRectF(rect()), radius_, fill_);
        layering_ = true;
        for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible()) child->render(&lp, child->pos(), QRegion(), QWidget::DrawChildren);
        layering_ = false;
    }
    QPainter p(this);
    p.setOpacity(opacity_);
    p.drawPixmap(0, 0, layer);
}

void TileButton::enterEvent(QEnterEvent* e) {
    hover_ = true;
    if (onHover) onHover(true);
    QAbstractButton::enterEvent(e);
}

void TileButton::leaveEvent(QEvent* e) {
    hover_ = false;
    if (onHover) onHover(false);
    QAbstractButton::leaveEvent(e);
}

}  // namespace mira
