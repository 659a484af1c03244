#pragma once
// A plain button: a rounded rectangle of `fill` behind a layout of child widgets, all of it
// the hit area. Children never take the pointer's events.
#include <functional>

#include <QAbstractButton>

#include "UI/Theme.h"

class QBoxLayout;

namespace mira {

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

}  // namespace mira
