/*
 * Lays out one option row and connects its switch to the host. The value comes in through the
 * constructor and setOn, and a flip goes out through the callback, which is moved into the switch.
 * The row keeps no copy of the value itself.
 */
#include "UI/OptionToggle.h"

#include <QHBoxLayout>

#include "UI/SymbolView.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"
#include "UI/ViewContext.h"

namespace mira {

OptionToggle::OptionToggle(const std::string& icon, const QString& title,
                           const std::optional<QString>& subtitle, bool isOn, std::function<void(bool)> set,
                           QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* symbol = new SymbolView(icon, 15, Theme::accent(), this);
    auto* frame = new QWidget(this);
    // The fixed box is wider than the 15-pixel symbol, so the title starts at 22 + 10 = 32 pixels
    // from the row's left edge.
    frame->setFixedWidth(22);
    auto* frameBox = new QHBoxLayout(frame);
    frameBox->setContentsMargins(0, 0, 0, 0);
    frameBox->addWidget(symbol, 0, Qt::AlignCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* titleLabel = makeLabel(title, 12.5, QFont::Medium, Theme::primary(this), this);
    titleLabel->setObjectName("title");
    texts->addWidget(titleLabel);
    if (subtitle) {
        auto* sub = makeLabel(*subtitle, 10.5, QFont::Normal, Theme::secondary(this), this);
        sub->setObjectName("subtitle");
        sub->setWordWrap(true);
        texts->addWidget(sub);
    }
    switch_ = new Switch(this);
    // Setting the first value does not call onFlip, so building a row never writes to the model.
    switch_->setOn(isOn);
    switch_->onFlip = std::move(set);
    // The screenshot renderer draws the switch as a still picture.
    switch_->setStill(UIRenderer::isRendering());
    row->addWidget(frame);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
}

void OptionToggle::setOn(bool isOn) { switch_->setOn(isOn); }

}  // namespace mira
