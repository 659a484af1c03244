/*
 * Makes layouts with zero margins, so the gaps come from the spacing the caller passes, and a
 * divider one pixel high.
 */
#include "UI/Layouts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "UI/Theme.h"

namespace mira {

QVBoxLayout* columnStack(int spacing) {
    // Has no parent yet, so it must be given to a layout or widget.
    auto* box = new QVBoxLayout;
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    return box;
}

QHBoxLayout* rowOf(QWidget* owner, int spacing) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

QFrame* hairline(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // A plain frame line is drawn in the WindowText colour.
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, Theme::primary(parent, 0.1));
    line->setPalette(p);
    return line;
}

}  // namespace mira
