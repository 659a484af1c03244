#pragma once
// The settings window: four tabs, General, Video, Audio and About. Every control shows a
// value of the model and writes each change at once through it; the Video and Audio tabs
// are locked from the moment a cast starts connecting until it has ended.
#include <QCheckBox>
#include <QLabel>
#include <QComboBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>

#include "UI/ModelView.h"
#include "UI/ViewContext.h"

namespace mira {

class SettingsView : public ModelView {
    Q_OBJECT

public:
    SettingsView(ViewContext& context, QWidget* parent = nullptr);

    // The window's title.
    static QString title() { return QStringLiteral("Miravellon Settings"); }

    QTabBar* tabs() const { return tabs_; }
    QWidget* tab(int index) const { return pages_->widget(index); }
    QCheckBox* launchAtLogin() const { return launchAtLogin_; }
    QCheckBox* shareDiagnostics() const { return shareDiagnostics_; }
    QPushButton* sendReport() const { return sendReport_; }
    QWidget* displayRow() const { return displayRow_; }
    QComboBox* displayPicker() const { return display_; }
    QCheckBox* privacyMode() const { return privacyMode_; }
    QPushButton* allowScreen() const { return allowScreen_; }
    QWidget* screenAllowed() const { return screenAllowed_; }
    QPushButton* showGuide() const { return showGuide_; }
    QComboBox* qualityPicker() const { return quality_; }
    QComboBox* bitratePicker() const { return bitrate_; }
    QComboBox* latencyPicker() const { return latency_; }
    QLabel* latencyDetail() const { return latencyDetail_; }
    QCheckBox* sendAudio() const { return sendAudio_; }
    QCheckBox* silentComputer() const { return silent_; }

protected:
    void refresh() override;

private:
    QWidget* general();
    QWidget* video();
    QWidget* audio();
    QWidget* about();
    void fitTab(int index);

    QTabBar* tabs_;
    QStackedWidget* pages_;
    QCheckBox* launchAtLogin_ = nullptr;
    QCheckBox* shareDiagnostics_ = nullptr;
    QPushButton* sendReport_ = nullptr;
    QWidget* displayRow_ = nullptr;
    QComboBox* display_ = nullptr;
    QCheckBox* privacyMode_ = nullptr;
    QPushButton* allowScreen_ = nullptr;
    QWidget* screenAllowed_ = nullptr;
    QPushButton* showGuide_ = nullptr;
    QComboBox* quality_ = nullptr;
    QComboBox* bitrate_ = nullptr;
    QComboBox* latency_ = nullptr;
    QLabel* latencyDetail_ = nullptr;
    QCheckBox* sendAudio_ = nullptr;
    QCheckBox* silent_ = nullptr;
};

}  // namespace mira
