#pragma once
// The four mirroring quality buttons with the hint under the native preset.
#include <vector>

#include <QLabel>

#include "UI/ModelView.h"
#include "UI/SymbolLabel.h"
#include "UI/TileButton.h"

namespace mira {

class QualityPicker : public ModelView {
    Q_OBJECT

public:
    QualityPicker(ViewContext& context, QWidget* parent = nullptr);
    // One per preset, in the table's order.
    const std::vector<TileButton*>& buttons() const { return buttons_; }
    QWidget* hint() const { return hint_; }

protected:
    void refresh() override;

private:
    struct Parts {
        QLabel* title;
        QLabel* detail;
    };
    QWidget* row_;
    std::vector<TileButton*> buttons_;
    std::vector<Parts> parts_;
    SymbolLabel* hint_;
};

}  // namespace mira
