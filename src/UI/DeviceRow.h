#pragma once
// One TV of the device list: its symbol, name and model or casting state, and the check mark
// while it is the chosen one.
#include <QLabel>

#include "UI/IconTile.h"
#include "UI/ModelView.h"
#include "UI/SymbolView.h"
#include "UI/TileButton.h"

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

}  // namespace mira
