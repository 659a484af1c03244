#pragma once
// The four casting modes as a row of buttons, and the set-up of the chosen mode under it:
// the display to mirror, the window to cast, the note on extending, or the media views. The
// AirPlay hint tells of receivers on the network that only the system can mirror to.
#include <map>
#include <string>
#include <vector>

#include <QComboBox>

#include "UI/Pieces.h"
#include "UI/ViewContext.h"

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

class ModeDetail : public ModelView {
    Q_OBJECT

public:
    ModeDetail(ViewContext& context, bool compact, QWidget* parent = nullptr);
    // The page of each mode; only the chosen mode's page is shown.
    QWidget* page(CastMode mode) const { return pages_.at(mode); }
    QComboBox* displayPicker() const { return displays_; }

protected:
    void refresh() override;

private:
    QWidget* mirrorPage();
    QWidget* extendPage();
    QWidget* mediaPage();
    void refreshMedia();

    bool compact_;
    std::map<CastMode, QWidget*> pages_;
    QComboBox* displays_ = nullptr;
    QWidget* dropZone_ = nullptr;
    QWidget* nowPlaying_ = nullptr;
};

class AirPlayHint : public ModelView {
    Q_OBJECT

public:
    AirPlayHint(ViewContext& context, QWidget* parent = nullptr);
    // "<name> uses AirPlay." for one receiver, "<count> AirPlay TVs found." for more.
    static QString text(const std::vector<std::string>& names);

protected:
    void refresh() override;

private:
    QLabel* text_;
};

}  // namespace mira
