/*
 * Shows one line with an icon, and only while the model lists AirPlay receivers. The constructor
 * builds the row and subscribes to list changes; refresh() then sets both the text and the
 * visibility from the current list.
 */
#include "UI/AirPlayHint.h"

#include <QHBoxLayout>

#include "UI/Layouts.h"
#include "UI/LineLabel.h"
#include "UI/SymbolView.h"
#include "UI/Theme.h"

namespace mira {

AirPlayHint::AirPlayHint(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* row = rowOf(this, 8);
    row->addWidget(new SymbolView("airplayvideo", 13, Theme::secondary(this), this));
    text_ = makeLineLabel({}, 11, QFont::Normal, Theme::secondary(this), this);
    text_->setObjectName("text");
    // The desktop has no screen mirroring of its own to offer for these receivers.
    row->addWidget(text_);
    row->addStretch(1);
    follow({&AppModel::airPlayDevicesChanged});
    // Fills the view from the present list, without waiting for a change.
    refresh();
}

// Expects at least one name, which refresh() makes sure of; an empty list would read "0 AirPlay
// TVs found."
QString AirPlayHint::text(const std::vector<std::string>& names) {
    if (names.size() == 1) return QString::fromStdString(names.front()) + QStringLiteral(" uses AirPlay.");
    return QString::number(names.size()) + QStringLiteral(" AirPlay TVs found.");
}

void AirPlayHint::refresh() {
    const auto& names = model().airPlayDevices();
    setVisible(!names.empty());
    text_->setText(names.empty() ? QString() : text(names));
}

}  // namespace mira
