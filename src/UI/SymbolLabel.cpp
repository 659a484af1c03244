/*
 * Lays a symbol and a text side by side, with the symbol scaled from the text size.
 */
#include "UI/SymbolLabel.h"

#include <QHBoxLayout>

#include "UI/Layouts.h"

namespace mira {

SymbolLabel::SymbolLabel(const std::string& symbol, const QString& text, double size, QFont::Weight weight,
                         const QColor& color, bool wrap, QWidget* parent)
    : QWidget(parent) {
    auto* row = rowOf(this, 5);
    symbol_ = new SymbolView(symbol, qRound(size * 1.1), color, this);
    text_ = makeLabel(text, size, weight, color, this);
    text_->setWordWrap(wrap);
    // Top alignment keeps the symbol beside the first line when the text wraps to several.
    row->addWidget(symbol_, 0, wrap ? Qt::AlignTop : Qt::AlignVCenter);
    row->addWidget(text_, 1);
}

}  // namespace mira
