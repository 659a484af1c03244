#pragma once
// The rounded, lightly tinted container around grouped content, and the small upper-case
// caption above a section.
#include <QWidget>

#include "UI/Pieces.h"

namespace mira {

class Card : public QWidget {
    Q_OBJECT

public:
    // `content` becomes the card's child, `padding` pixels inside its edge on every side.
    Card(double padding, QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

class SectionLabel : public TextLabel {
    Q_OBJECT

public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);
};

}  // namespace mira
