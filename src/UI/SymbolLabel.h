#pragma once
// A symbol before a text, as one label; the text wraps when asked.
#include <string>

#include <QWidget>

#include "UI/SymbolView.h"
#include "UI/TextLabel.h"

namespace mira {

class SymbolLabel : public QWidget {
    Q_OBJECT

public:
    SymbolLabel(const std::string& symbol, const QString& text, double size, QFont::Weight weight, const QColor& color,
                bool wrap, QWidget* parent = nullptr);
    QLabel* text() const { return text_; }
    SymbolView* symbol() const { return symbol_; }

private:
    SymbolView* symbol_;
    TextLabel* text_;
};

}  // namespace mira
