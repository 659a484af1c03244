/*
 * Shows the model's phase as a coloured dot beside its status text. refresh() sets both from the
 * model, and the dot glows only while casting.
 */
#include "UI/StatusPill.h"

#include <QHBoxLayout>

#include "UI/Layouts.h"
#include "UI/LineLabel.h"
#include "UI/Theme.h"

namespace mira {

StatusPill::StatusPill(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    // The dot's glow margin counts towards the spacing.
    auto* row = rowOf(this, 6 - StatusDot::glowReach);
    dot_ = new StatusDot(this);
    text_ = makeLineLabel({}, 11.5, QFont::Normal, Theme::secondary(this), this);
    text_->setObjectName("statusText");
    text_->setWordWrap(false);
    row->addWidget(dot_);
    row->addWidget(text_, 1);
    // The device list is followed too because it decides the idle colour.
    follow({&AppModel::phaseChanged, &AppModel::statusTextChanged, &AppModel::devicesChanged});
    // Uses dot_ and text_, so it must come after both are made.
    refresh();
}

QColor StatusPill::color(const AppModel& model) {
    switch (model.phase()) {
    case AppModel::Phase::connecting: return Theme::yellow();
    case AppModel::Phase::casting: return Theme::green();
    case AppModel::Phase::idle: break;
    }
    return model.devices().empty() ? Theme::orange() : Theme::gray();
}

void StatusPill::refresh() {
    dot_->set(color(model()), model().phase() == AppModel::Phase::casting);
    text_->setText(QString::fromStdString(model().statusText()));
}

}  // namespace mira
