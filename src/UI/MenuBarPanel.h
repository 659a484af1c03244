#pragma once
// The tray panel's content: the main window's state and controls in a compact 340-wide form,
// with a latency menu and the footer "Open Miravellon", "Settings" and "Quit".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "UI/ModelView.h"
#include "UI/OptionRows.h"

class QAbstractButton;
class QToolButton;

namespace mira {

class MenuBarPanel : public ModelView {
    Q_OBJECT

public:
    MenuBarPanel(ViewContext& context, QWidget* parent = nullptr);
    static constexpr int panelWidth = 340;

    std::function<void()> openMainWindow;
    std::function<void()> openSettings;
    std::function<void()> quit;

    QWidget* permissionWarning() const { return warning_; }
    QWidget* screenRows() const { return screenRows_; }
    QWidget* optionStack() const { return optionStack_; }
    QToolButton* latencyButton() const { return latency_; }
    // The latency menu's label and its entries, "  ✓" after the chosen one.
    static QString latencyTitle(int64_t latency);
    static std::vector<QString> latencyEntries(int64_t latency);

protected:
    void refresh() override;

private:
    QWidget* latencyRow(QWidget* parent);
    QAbstractButton* footerButton(const std::string& symbol, const QString& title, std::function<void()> action);

    QWidget* warning_;
    QWidget* screenRows_;
    QWidget* stats_;
    QWidget* optionStack_;
    QToolButton* latency_ = nullptr;
    OptionRows rows_{};
};

}  // namespace mira
