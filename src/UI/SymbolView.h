#pragma once
// One symbol of the icon set, `size` pixels square; an empty box when the set lacks it.
#include <string>

#include <QLabel>

namespace mira {

class SymbolView : public QLabel {
    Q_OBJECT

public:
    SymbolView(const std::string& name, int size, const QColor& color, QWidget* parent = nullptr);
    void setSymbol(const std::string& name, const QColor& color);
    const std::string& symbol() const { return name_; }
    const QColor& color() const { return color_; }

protected:
    // In its own colour whether enabled or not; a host that dims says so with the colour.
    void paintEvent(QPaintEvent*) override;

private:
    void draw();
    std::string name_;
    int size_;
    QColor color_;
};

}  // namespace mira
