#pragma once
// One line of text that shrinks to `minimumScale` of its size before it is cut.
#include "UI/TextLabel.h"

namespace mira {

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

}  // namespace mira
