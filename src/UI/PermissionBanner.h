#pragma once
// The warning that screen recording is off; shown only while it is.
#include "UI/ModelView.h"

namespace mira {

class PermissionBanner : public ModelView {
    Q_OBJECT

public:
    PermissionBanner(ViewContext& context, QWidget* parent = nullptr);

protected:
    void refresh() override;
};

}  // namespace mira
