#pragma once
// The one large start/stop button.
#include <string>

#include <QLabel>

#include "UI/ModelView.h"
#include "UI/Spinner.h"
#include "UI/SymbolView.h"
#include "UI/TileButton.h"
#include "UI/ViewContext.h"

namespace mira {

class CastButton : public ModelView {
    Q_OBJECT

public:
    // `height`: the least height, 46 in the main window, 38 in the menu-bar panel.
    CastButton(ViewContext& context, double height, QWidget* parent = nullptr);

    static std::string title(const AppModel& model);
    // False only while idle, not waiting for permission and with no TV selected: a parked
    // cast can always be cancelled and a running one always stopped.
    static bool enabled(const AppModel& model);

    TileButton* button() const { return button_; }

protected:
    void refresh() override;

private:
    TileButton* button_;
    Spinner* spinner_;
    SymbolView* symbol_;
    QLabel* title_;
};

}  // namespace mira
