/*
 * Keeps one row widget per TV in step with the model's device list. The layout holds the empty
 * state first and the rows after it, while rows_ finds a row by device id. Each refresh reuses the
 * rows whose ids remain, creates the new ones and deletes the rest.
 */
#include "UI/DeviceList.h"

#include <QHBoxLayout>

#include "UI/LinkButton.h"
#include "UI/Spinner.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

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
    // The empty state sits in the same layout, and the cast skips it.
    for (int i = 0; i < box_->count(); ++i)
        if (auto* row = dynamic_cast<DeviceRow*>(box_->itemAt(i)->widget())) out.push_back(row);
    return out;
}

void DeviceList::refresh() {
    const auto& devices = model().devices();
    empty_->setVisible(devices.empty());
    std::map<std::string, DeviceRow*> kept;
    for (const auto& device : devices) {
        // A repeated id keeps the first device; a second row would overwrite the first in the map
        // and leave it in the layout untracked.
        if (kept.count(device.id)) continue;  // one row per id
        auto it = rows_.find(device.id);
        DeviceRow* row;
        if (it != rows_.end()) {
            row = it->second;
            // Taking reused rows out of rows_ means that whatever is left after the loop belongs
            // to TVs that are gone.
            rows_.erase(it);
            row->setDevice(device);
            // Removing and adding again moves the row to the end, so the layout takes the model's
            // order. With rows A, B and devices B, C, B is moved, C is created and A is deleted
            // below.
            box_->removeWidget(row);
        } else {
            row = new DeviceRow(context(), device, compact_, this);
        }
        kept[device.id] = row;
        box_->addWidget(row);
    }
    // The rows are children of this widget, and deleting them also takes them out of the layout.
    for (auto& [id, row] : rows_) delete row;
    rows_ = std::move(kept);
}

}  // namespace mira
