#pragma once
// The rounded, lightly tinted container around grouped content.
#include <QWidget>

namespace mira {

class Card : public QWidget {
    Q_OBJECT

public:
    // `content` becomes the card's child, `padding` pixels inside its edge on every side.
    Card(double padding, QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace mira
