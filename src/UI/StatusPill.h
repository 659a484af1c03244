#pragma once
// The coloured dot and one-line status text under the product name.
#include <QLabel>

#include "UI/ModelView.h"
#include "UI/StatusDot.h"

namespace mira {

class StatusPill : public ModelView {
    Q_OBJECT

public:
    StatusPill(ViewContext& context, QWidget* parent = nullptr);
    // Yellow while connecting, green while casting; while idle gray with TVs listed, else orange.
    static QColor color(const AppModel& model);

protected:
    void refresh() override;

private:
    StatusDot* dot_;
    QLabel* text_;
};

}  // namespace mira
