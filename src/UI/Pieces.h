#pragma once
// Small drawing pieces the components are built from: a tinted symbol, a button that is a
// rounded tile around its own content, a busy spinner and a link-style button.
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QLabel>
#include <QTimer>

#include "UI/Theme.h"

class QBoxLayout;

namespace mira {

// A label that shows its text as written, never as markup: what views show comes from TVs,
// the network, files and logs. It draws in its own colour, inside a button too.
class TextLabel : public QLabel {
    Q_OBJECT

public:
    explicit TextLabel(const QString& text = {}, QWidget* parent = nullptr);
};

// One line of text, cut with an ellipsis where its space is short: a long name from the
// network never widens the window it is in.
class LineLabel : public TextLabel {
    Q_OBJECT

public:
    explicit LineLabel(const QString& text = {}, QWidget* parent = nullptr) : TextLabel(text, parent) {}
    QSize minimumSizeHint() const override;
    // The text as drawn in the present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

// One symbol of the icon set, `size` pixels square; an empty box when the set lacks it.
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

// A plain button: a rounded rectangle of `fill` behind a layout of child widgets, all of it
// the hit area. Children never take the pointer's events.
class TileButton : public QAbstractButton {
    Q_OBJECT

public:
    TileButton(QBoxLayout* content, double radius, QWidget* parent = nullptr);
    void setFill(const Theme::Fill& fill);
    const Theme::Fill& fill() const { return fill_; }
    // The whole tile, fill and content, drawn as one picture at `opacity`; painted, so that
    // pictures taken of the widget show it too.
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }
    bool hovered() const { return hover_; }
    // Called with true when the pointer enters, false when it leaves.
    std::function<void(bool)> onHover;
    // Makes every child widget of the content let the pointer through to the button.
    void passPointerThrough();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double radius_;
    Theme::Fill fill_;
    bool hover_ = false;
    double opacity_ = 1;
    bool layering_ = false;  // while the content is drawn into the tile's picture
};

// A symbol centred on a rounded square tile.
class IconTile : public QWidget {
    Q_OBJECT

public:
    IconTile(int size, double radius, int symbolSize, QWidget* parent = nullptr);
    void set(const std::string& symbol, const QColor& color, const Theme::Fill& fill);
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

// The small indeterminate progress spinner, turning while shown.
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(QWidget* parent = nullptr, const QColor& tint = QColor());
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor tint_;
    QTimer timer_;
    int step_ = 0;
};

// A button drawn as link text.
class LinkButton : public QAbstractButton {
    Q_OBJECT

public:
    LinkButton(const QString& text, double fontSize, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A symbol before a text, as one label; the text wraps when asked.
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

// The on/off switch: a capsule with a round knob at its trailing end when on. It shows the
// value it is given and asks `onFlip` for a change; while `still`, it only shows.
class Switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(QWidget* parent = nullptr);
    void setOn(bool on);
    bool on() const { return on_; }
    void setStill(bool still);
    std::function<void(bool)> onFlip;
    QSize sizeHint() const override { return {30, 18}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool on_ = false;
    bool still_ = false;
};

// One line of text that shrinks to `minimumScale` of its size before it is cut.
class FittingLabel : public TextLabel {
    Q_OBJECT

public:
    FittingLabel(double size, double minimumScale, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The size the text is drawn at in the present width.
    double fittedSize() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double size_, minimumScale_;
};

// A plain-text label in the given font and colour.
TextLabel* makeLabel(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent);
// The same on one line, cut where it does not fit.
LineLabel* makeLineLabel(const QString& text, double size, QFont::Weight weight, const QColor& color,
                         QWidget* parent);

}  // namespace mira
