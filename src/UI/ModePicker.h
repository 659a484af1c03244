#pragma once
// The four casting modes as a row of buttons.
#include <map>
#include <string>
#include <vector>

#include <QLabel>

#include "UI/ModelView.h"
#include "UI/SymbolView.h"
#include "UI/TileButton.h"

namespace mira {

struct ModeInfo {
    CastMode mode;
    std::string symbol;
    QString name;
    QString help;
};
// The modes in the picker's order.
const std::vector<ModeInfo>& modeTable();

class ModePicker : public ModelView {
    Q_OBJECT

public:
    ModePicker(ViewContext& context, bool compact, QWidget* parent = nullptr);
    TileButton* button(CastMode mode) const { return buttons_.at(mode); }

protected:
    void refresh() override;

private:
    struct Parts {
        SymbolView* symbol;
        QLabel* name;
    };
    bool compact_;
    std::map<CastMode, TileButton*> buttons_;
    std::map<CastMode, Parts> parts_;
};

}  // namespace mira
