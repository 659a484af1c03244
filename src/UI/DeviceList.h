#pragma once
// The TVs found on the network, one selectable row each, or the empty state while there are
// none. Rows are keyed by the device id, so a TV that stays listed keeps its row.
#include <map>
#include <string>
#include <vector>

#include <QVBoxLayout>

#include "UI/DeviceRow.h"
#include "UI/ModelView.h"

namespace mira {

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
