/*
 * Presents one TV as a clickable tile whose look is derived entirely in refresh from the stored
 * device, the model and the hover state. A click does not restyle the row: it writes the selection
 * to the model, whose signal then refreshes the rows, so the old choice loses its mark as the new
 * one gains it. setDevice lets the list update a row in place.
 */
#include "UI/DeviceRow.h"

#include <QHBoxLayout>

#include "UI/LineLabel.h"
#include "UI/Theme.h"

namespace mira {

DeviceRow::DeviceRow(ViewContext& context, CastDevice device, bool compact, QWidget* parent)
    : ModelView(context, parent), device_(std::move(device)), compact_(compact) {
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    line->setContentsMargins(8, compact ? 5 : 7, 8, compact ? 5 : 7);
    button_ = new TileButton(line, 9, this);
    tile_ = new IconTile(compact ? 28 : 32, 7, 15, button_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    name_ = makeLineLabel({}, 13, QFont::Medium, Theme::primary(this), button_);
    name_->setObjectName("name");
    second_ = makeLineLabel({}, 11, QFont::Normal, Theme::secondary(this), button_);
    second_->setObjectName("secondLine");
    texts->addWidget(name_);
    texts->addWidget(second_);
    check_ = new SymbolView("checkmark.circle.fill", 16, Theme::accent(), button_);
    check_->setObjectName("checkmark");
    line->addWidget(tile_);
    line->addLayout(texts);
    line->addStretch(1);
    line->addWidget(check_);
    button_->passPointerThrough();
    // The hover argument is ignored because refresh reads the state from the button itself.
    button_->onHover = [this](bool) { refresh(); };
    connect(button_, &QAbstractButton::clicked, this, [this] {
        // The choice is locked while connecting or casting.
        if (model().phase() != AppModel::Phase::idle) return;
        // Written even when unchanged: the change handler saves the choice.
        model().setSelectedDevice(device_.id);
    });

    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(button_);
    // Another row's click or a cast started elsewhere changes this row too, hence the model's
    // signals and not just its own click.
    follow({&AppModel::selectedDeviceChanged, &AppModel::phaseChanged, &AppModel::castingDeviceNameChanged});
    refresh();
}

void DeviceRow::setDevice(CastDevice device) {
    // The list passes the device on every change, so equal data returns early and saves the
    // restyling.
    if (device == device_) return;
    device_ = std::move(device);
    refresh();
}

// With nothing selected the comparison is false for every row.
bool DeviceRow::selected() const { return model().selectedDevice() == device_.id; }

bool DeviceRow::castingHere() const {
    // Two TVs with the same name would both show as casting. The phase is checked as well, so a
    // name alone never marks a row while idle.
    return model().phase() != AppModel::Phase::idle && model().castingDeviceName() == device_.name;
}

void DeviceRow::refresh() {
    // The two states are independent: casting sets the symbol and second line, selection sets the
    // tile's colours, the check mark and the background.
    const bool isSelected = selected(), here = castingHere();
    tile_->set(here ? "tv.inset.filled" : "tv", isSelected ? Theme::white() : Theme::secondary(this),
               isSelected ? Theme::Fill::accentGradient() : Theme::Fill::of(Theme::primary(this, 0.07)));
    name_->setText(QString::fromStdString(device_.name));
    // The model name is left out of the compact list.
    std::optional<QString> second;
    QColor color = Theme::secondary(this);
    // The casting text takes precedence over the model name and appears in the compact list too.
    if (here) {
        second = QStringLiteral("Casting now");
        color = Theme::green();
    } else if (device_.model && !compact_) {
        second = QString::fromStdString(*device_.model);
    }
    second_->setText(second.value_or(QString()));
    Theme::style(second_, 11, QFont::Normal, color);
    // Hidden when there is nothing to say, so that the name is centred on its own instead of
    // standing above a blank line.
    second_->setVisible(second.has_value());
    check_->setVisible(isSelected);
    // Selection outranks hover: a selected row keeps its accent tint under the pointer.
    if (isSelected)
        button_->setFill(Theme::Fill::of(Theme::tint(Theme::accent(), 0.1)));
    else
        button_->setFill(button_->hovered() ? Theme::Fill::of(Theme::primary(this, 0.05)) : Theme::Fill::none());
}

}  // namespace mira
