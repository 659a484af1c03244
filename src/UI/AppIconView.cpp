/*
 * Paints a square widget of fixed size: the application's window icon if there is one, otherwise a
 * drawn tile with a symbol in its centre.
 */
#include "UI/AppIconView.h"

#include <QApplication>
#include <QPainter>

#include "UI/Symbols.h"
#include "UI/Theme.h"

namespace mira {

AppIconView::AppIconView(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void AppIconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) {
        icon.paint(&p, rect());
        return;
    }
    const double side = width();
    // All measures follow from the width: at size 100 the tile is inset by 6 to 88 wide, with a
    // corner radius of 19.8 and a 48 pixel symbol.
    QRectF tile = QRectF(rect()).adjusted(side * 0.06, side * 0.06, -side * 0.06, -side * 0.06);
    Theme::fillRounded(p, tile, tile.width() * 0.225, Theme::Fill::accentGradient());
    const int symbol = qRound(tile.width() * 0.55);
    QPixmap tv = Symbols::pixmap("tv", Theme::white(), symbol, 2.0);
    if (!tv.isNull()) p.drawPixmap(QPointF(tile.center().x() - symbol / 2.0, tile.center().y() - symbol / 2.0), tv);
}

}  // namespace mira
