#pragma once
// The window to cast: a picker of the open windows and a button that reads them again.
#include <QComboBox>

#include "UI/ModelView.h"
#include "UI/TileButton.h"

namespace mira {

class WindowPicker : public ModelView {
    Q_OBJECT

public:
    WindowPicker(ViewContext& context, bool compact, QWidget* parent = nullptr);
    // "App: Title", or the application's name alone when the title is the same.
    static QString rowText(const WindowInfo& window);
    QComboBox* picker() const { return picker_; }
    TileButton* refreshButton() const { return refresh_; }

protected:
    void refresh() override;
    void showEvent(QShowEvent*) override;

private:
    QComboBox* picker_;
    TileButton* refresh_;
};

}  // namespace mira
