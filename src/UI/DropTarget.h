#pragma once
// The media chooser's large file target: a plain button inside a dashed rounded border that
// turns to the accent colour, with a light accent fill, while a file is dragged over it.
#include "UI/TileButton.h"

namespace mira {

class DropTarget : public TileButton {
    Q_OBJECT

public:
    DropTarget(QBoxLayout* content, QWidget* parent = nullptr);
    void setTargeted(bool targeted);
    bool targeted() const { return targeted_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool targeted_ = false;
};

}  // namespace mira
