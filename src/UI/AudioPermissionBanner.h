#pragma once
// The request to allow system-audio recording; shown only while it is needed.
#include "UI/ModelView.h"

namespace mira {

class AudioPermissionBanner : public ModelView {
    Q_OBJECT

public:
    AudioPermissionBanner(ViewContext& context, bool compact, QWidget* parent = nullptr);

protected:
    void refresh() override;
};

}  // namespace mira
