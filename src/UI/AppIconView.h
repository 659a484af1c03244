#pragma once
// The application's icon at a given size: the icon the application carries, else the
// product's TV symbol on the accent gradient.
#include <QWidget>

namespace mira {

class AppIconView : public QWidget {
    Q_OBJECT

public:
    explicit AppIconView(int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace mira
