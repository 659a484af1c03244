#pragma once
// The note that the options are locked while a cast runs.
#include "UI/ModelView.h"

namespace mira {

class LockedNote : public ModelView {
    Q_OBJECT

public:
    LockedNote(ViewContext& context, QWidget* parent = nullptr);

protected:
    void refresh() override;
};

}  // namespace mira
