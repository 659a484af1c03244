/*
 * Connects model signals to refresh() for the views built on it, and paints their optional rounded
 * background.
 */
#include "UI/ModelView.h"

#include <QPainter>

#include "UI/Theme.h"

namespace mira {

ModelView::ModelView(ViewContext& context, QWidget* parent) : QWidget(parent), context_(context) {}

void ModelView::follow(std::initializer_list<void (AppModel::*)()> changes) {
    // Having this view as the receiver ends the connection when the view is destroyed.
    for (auto change : changes) connect(&context_.model, change, this, [this] { refresh(); });
}

void ModelView::setBackground(const QColor& color, double radius) {
    background_ = color;
    radius_ = radius;
    update();
}

void ModelView::paintEvent(QPaintEvent*) {
    // The color starts out invalid, which means no background.
    if (!background_.isValid()) return;
    QPainter p(this);
    Theme::fillRounded(p, QRectF(rect()), radius_, Theme::Fill::of(background_));
}

}  // namespace mira
