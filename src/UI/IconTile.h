/*
 * Keeps the tile's radius and fill, and leaves the symbol to a child widget that set updates along
 * with the fill.
 */
#pragma once
// A symbol centred on a rounded square tile.
#include <string>

#include <QWidget>

#include "UI/SymbolView.h"
#include "UI/Theme.h"

namespace mira {

class IconTile : public QWidget {
    Q_OBJECT

public:
    IconTile(int size, double radius, int symbolSize, QWidget* parent = nullptr);
    void set(const std::string& symbol, const QColor& color, const Theme::Fill& fill);
    // Changes the square alone; the radius and symbol size stay as constructed.
    void setTileSize(int size);
    const Theme::Fill& fill() const { return fill_; }
    SymbolView* symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double radius_;
    Theme::Fill fill_;
    SymbolView* symbol_;
};

}  // namespace mira
