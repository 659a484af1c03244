#pragma once
// The TVs found on the network, one selectable row each, or the empty state while there are
// none. Rows are keyed by the device id, so a TV that stays listed keeps its row.
#include <map>

#include <QVBoxLayout>

#include "UI/Pieces.h"
#include "UI/ViewContext.h"

namespace mira {

class DeviceRow : public ModelView {
    Q_OBJECT

public:
    DeviceRow(ViewContext& context, CastDevice device, bool compact, QWidget* parent = nullptr);
    const CastDevice& device() const { return device_; }
    void setDevice(CastDevice device);
    bool selected() const;
    // While a cast runs and its TV has this row's name (names are compared, not ids).
    bool castingHere() const;
    bool hover() const { return button_->hovered(); }
    TileButton* button() const { return button_; }

protected:
    void refresh() override;

private:
    CastDevice device_;
    bool compact_;
    TileButton* button_;
    IconTile* tile_;
    QLabel* name_;
    QLabel* second_;
    SymbolView* check_;
};

class DeviceList : public ModelView {
    Q_OBJECT

public:
    DeviceList(ViewContext& context, bool compact, QWidget* parent = nullptr);
    // The rows in the list's order.
    std::vector<DeviceRow*> rows() const;
    QWidget* emptyState() const { return empty_; }

protected:
    void refresh() override;

private:
    bool compact_;
    QVBoxLayout* box_;
    QWidget* empty_;
    std::map<std::string, DeviceRow*> rows_;
};

}  // namespace mira
