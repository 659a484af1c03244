/*
 * Paints a rounded fill behind a symbol. The symbol is a child widget in a centring layout, so
 * paintEvent draws the background alone.
 */
#include "UI/IconTile.h"

#include <QHBoxLayout>
#include <QPainter>

namespace mira {

IconTile::IconTile(int size, double radius, int symbolSize, QWidget* parent) : QWidget(parent), radius_(radius) {
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    symbol_ = new SymbolView({}, symbolSize, Theme::white(), this);
    box->addWidget(symbol_, 0, Qt::AlignCenter);
    setTileSize(size);
}

void IconTile::setTileSize(int size) { setFixedSize(size, size); }

void IconTile::set(const std::string& symbol, const QColor& color, const Theme::Fill& fill) {
    // The symbol is updated before the early return, which skips only the tile's own repaint when
    // the fill is unchanged.
    symbol_->setSymbol(symbol, color);
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Theme::fillRounded(p, QRectF(rect()), radius_, fill_);
}

}  // namespace mira
