#pragma once
// The small indeterminate progress spinner, turning while shown.
#include <QTimer>
#include <QWidget>

namespace mira {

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

}  // namespace mira
