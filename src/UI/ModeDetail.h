#pragma once
// The set-up of the chosen mode under the mode picker: the display to mirror, the window to
// cast, the note on extending, or the media views.
#include <map>

#include <QComboBox>

#include "UI/ModelView.h"

namespace mira {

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

}  // namespace mira
