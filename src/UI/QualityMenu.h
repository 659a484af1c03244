#pragma once
// The media quality picker of the chosen file: one row per quality the file offers. It shows
// the model's choice when the file offers it, else "Original", and writes the model only when
// the user picks a row.
#include <QComboBox>

#include "UI/ModelView.h"
#include "UI/ViewContext.h"

namespace mira {

class QualityMenu : public ModelView {
    Q_OBJECT

public:
    // `small` selects the small control size (the now-playing card).
    QualityMenu(ViewContext& context, bool small, QWidget* parent = nullptr);
    // The text of one row for the file `probe` describes.
    static QString label(MediaQuality quality, const MediaProbe& probe);
    // The quality the picker shows: the model's when the file offers it, else original.
    static MediaQuality shown(MediaQuality chosen, const MediaProbe& probe);
    QComboBox* picker() const { return picker_; }

protected:
    void refresh() override;

private:
    QComboBox* picker_;
};

}  // namespace mira
