/*
 * Keeps one symbol as a ready pixmap, drawn again when setSymbol() changes its name or colour, and
 * paints it centred in a fixed square.
 */
#include "UI/SymbolView.h"

#include <QPainter>
#include <QWindow>

#include "UI/Symbols.h"

namespace mira {

SymbolView::SymbolView(const std::string& name, int size, const QColor& color, QWidget* parent)
    : QLabel(parent), name_(name), size_(size), color_(color) {
    setTextFormat(Qt::PlainText);  // a picture only
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    draw();
}

void SymbolView::setSymbol(const std::string& name, const QColor& color) {
    if (name == name_ && color == color_) return;
    name_ = name;
    color_ = color;
    draw();
}

void SymbolView::draw() {
    // Before the window has a native handle its ratio is unknown, so 2.0 is assumed.
    qreal ratio = window() && window()->windowHandle() ? window()->windowHandle()->devicePixelRatio() : 2.0;
    setPixmap(Symbols::pixmap(name_, color_, size_, qMax<qreal>(ratio, 1.0)));
}

void SymbolView::paintEvent(QPaintEvent*) {
    const QPixmap picture = pixmap();
    if (picture.isNull()) return;
    QPainter p(this);
    // The size in logical pixels, the unit of width(): 32 pixels at ratio 2.0 count as 16.
    const QSizeF size = picture.deviceIndependentSize();
    p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), picture);
}

}  // namespace mira
