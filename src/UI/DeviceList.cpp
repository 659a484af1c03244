#include "UI/DeviceList.h"

#include <QHBoxLayout>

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
    button_->onHover = [this](bool) { refresh(); };
    connect(button_, &QAbstractButton::clicked, this, [this] {
        if (model().phase() != AppModel::Phase::idle) return;
        // Written even when unchanged: the change handler saves the choice.
        model().setSelectedDevice(device_.id);
    });

    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(button_);
    follow({&AppModel::selectedDeviceChanged, &AppModel::phaseChanged, &AppModel::castingDeviceNameChanged});
    refresh();
}

void DeviceRow::setDevice(CastDevice device) {
    if (device == device_) return;
    device_ = std::move(device);
    refresh();
}

bool DeviceRow::selected() const { return model().selectedDevice() == device_.id; }

bool DeviceRow::castingHere() const {
    return model().phase() != AppModel::Phase::idle && model().castingDeviceName() == device_.name;
}

void DeviceRow::refresh() {
    const bool isSelected = selected(), here = castingHere();
    tile_->set(here ? "tv.inset.filled" : "tv", isSelected ? Theme::white() : Theme::secondary(this),
               isSelected ? Theme::Fill::accentGradient() : Theme::Fill::of(Theme::primary(this, 0.07)));
    name_->setText(QString::fromStdString(device_.name));
    // The model name is left out of the compact list.
    std::optional<QString> second;
    QColor color = Theme::secondary(this);
    if (here) {
        second = QStringLiteral("Casting now");
        color = Theme::green();
    } else if (device_.model && !compact_) {
        second = QString::fromStdString(*device_.model);
    }
    second_->setText(second.value_or(QString()));
    Theme::style(second_, 11, QFont::Normal, color);
    second_->setVisible(second.has_value());
    check_->setVisible(isSelected);
    if (isSelected)
        button_->setFill(Theme::Fill::of([] {
            QColor c = Theme::accent();
            c.setAlphaF(0.1f);
            return c;
        }()));
    else
        button_->setFill(button_->hovered() ? Theme::Fill::of(Theme::primary(this, 0.05)) : Theme::Fill::none());
}

DeviceList::DeviceList(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent), compact_(compact) {
    box_ = new QVBoxLayout(this);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(4);

    empty_ = new QWidget(this);
    empty_->setObjectName("emptyState");
    auto* emptyRow = new QHBoxLayout(empty_);
    emptyRow->setSpacing(10);
    emptyRow->setContentsMargins(0, compact ? 6 : 10, 0, compact ? 6 : 10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(QStringLiteral("Looking for TVs\u2026"), 12.5, QFont::Medium, Theme::primary(this), empty_));
    auto* hint = makeLabel(QStringLiteral("Make sure your TV is on and on the same Wi-Fi network."), 11, QFont::Normal,
                           Theme::secondary(this), empty_);
    hint->setWordWrap(true);
    texts->addWidget(hint);
    auto* add = new LinkButton(QStringLiteral("Add TV by IP Address\u2026"), 11, empty_);
    add->setObjectName("addTV");
    connect(add, &QAbstractButton::clicked, this, [this] { perform(actions().promptAddDevice); });
    texts->addWidget(add, 0, Qt::AlignLeft);  // else the link's width holds the hint to it
    emptyRow->addWidget(new Spinner(empty_), 0, Qt::AlignVCenter);
    emptyRow->addLayout(texts, 1);
    box_->addWidget(empty_);

    follow({&AppModel::devicesChanged});
    refresh();
}

std::vector<DeviceRow*> DeviceList::rows() const {
    std::vector<DeviceRow*> out;
    for (int i = 0; i < box_->count(); ++i)
        if (auto* row = dynamic_cast<DeviceRow*>(box_->itemAt(i)->widget())) out.push_back(row);
    return out;
}

void DeviceList::refresh() {
    const auto& devices = model().devices();
    empty_->setVisible(devices.empty());
    std::map<std::string, DeviceRow*> kept;
    for (const auto& device : devices) {
        if (kept.count(device.id)) continue;  // one row per id
        auto it = rows_.find(device.id);
        DeviceRow* row;
        if (it != rows_.end()) {
            row = it->second;
            rows_.erase(it);
            row->setDevice(device);
            box_->removeWidget(row);
        } else {
            row = new DeviceRow(context(), device, compact_, this);
        }
        kept[device.id] = row;
        box_->addWidget(row);
    }
    for (auto& [id, row] : rows_) delete row;
    rows_ = std::move(kept);
}

}  // namespace mira
