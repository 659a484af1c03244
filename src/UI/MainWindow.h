#pragma once
// The main window's content: one 440-wide column with everything needed to cast, from the
// header down to the footer note.
#include <functional>

#include "UI/ModelView.h"

class QFrame;
class QLabel;
class QVBoxLayout;

namespace mira {

class OptionToggle;

class MainWindow : public ModelView {
    Q_OBJECT

public:
    MainWindow(ViewContext& context, QWidget* parent = nullptr);
    static constexpr int columnWidth = 440;

    // Asked by the header's gear button.
    std::function<void()> openSettings;

    QWidget* screenRows() const { return screenRows_; }
    QWidget* options() const { return options_; }
    QWidget* stats() const { return stats_; }
    QLabel* mediaNote() const { return mediaNote_; }
    OptionToggle* soundToggle() const { return sound_; }
    OptionToggle* silentToggle() const { return silent_; }
    OptionToggle* privacyToggle() const { return privacy_; }

protected:
    void refresh() override;

private:
    QWidget* header();
    QWidget* screenRows_;
    QWidget* options_;
    QWidget* stats_;
    QWidget* locked_;
    QLabel* mediaNote_;
    OptionToggle* sound_;
    OptionToggle* silent_;
    OptionToggle* privacy_;
};

}  // namespace mira
