#pragma once
// The coloured dot and one-line status text under the product name.
#include <QLabel>

#include "UI/ViewContext.h"

namespace mira {

class StatusDot : public QWidget {
    Q_OBJECT

public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set(const QColor& color, bool glow);
    const QColor& color() const { return color_; }
    bool glows() const { return glow_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    bool glow_ = false;
};

class StatusPill : public ModelView {
    Q_OBJECT

public:
    StatusPill(ViewContext& context, QWidget* parent = nullptr);
    // Yellow while connecting, green while casting; while idle gray with TVs listed, else orange.
    static QColor color(const AppModel& model);

protected:
    void refresh() override;

private:
    StatusDot* dot_;
    QLabel* text_;
};

}  // namespace mira
