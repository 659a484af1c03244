#pragma once
// The on/off switch: a capsule with a round knob at its trailing end when on. It shows the
// value it is given and asks `onFlip` for a change; while `still`, it only shows.
#include <functional>

#include <QAbstractButton>

namespace mira {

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

}  // namespace mira
