#pragma once
// The subtitle controls: the track picker ("Off" first), and a small menu with the subtitle
// size and "Add Subtitle File…".
#include <utility>
#include <vector>

#include <QComboBox>
#include <QMenu>
#include <QToolButton>

#include "UI/ModelView.h"
#include "UI/ViewContext.h"

namespace mira {

class SubtitleMenu : public ModelView {
    Q_OBJECT

public:
    // `small` selects the small control size (the now-playing card).
    SubtitleMenu(ViewContext& context, bool small, QWidget* parent = nullptr);
    // The size rows with their scales, in menu order.
    static const std::vector<std::pair<QString, double>>& sizes();
    QComboBox* picker() const { return picker_; }
    QToolButton* sizeButton() const { return sizeButton_; }
    QMenu* menu() const { return menu_; }

protected:
    void refresh() override;

private:
    QComboBox* picker_;
    QToolButton* sizeButton_;
    QMenu* menu_;
    std::vector<QAction*> sizeActions_;
};

}  // namespace mira
