#pragma once
// One line of plain text cut in the middle when it does not fit ("The Long…Cut.mp4"), so
// both the start and the extension of a file name stay in sight. The whole text is its tip.
#include <QLabel>

namespace mira {

class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void elide();
    QString full_;
};

}  // namespace mira
