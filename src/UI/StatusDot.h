#pragma once
// The coloured dot of the status pill, with a soft glow around it when asked.
#include <QWidget>

namespace mira {

class StatusDot : public QWidget {
    Q_OBJECT

public:
    explicit StatusDot(QWidget* parent = nullptr);
    // How far the glow reaches beyond the dot, on every side.
    static constexpr int glowReach = 3;
    void set(const QColor& color, bool glow);
    const QColor& color() const { return color_; }
    bool glows() const { return glow_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    bool glow_ = false;
};

}  // namespace mira
