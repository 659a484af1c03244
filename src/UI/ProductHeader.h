#pragma once
// The head of the main window and of the panel: the app icon, the product name and the
// status pill, then a stretch; a caller may add to the end of the row's layout.
#include "UI/ViewContext.h"

class QWidget;

namespace mira {

struct HeaderLook {
    int icon;
    double title;
    int spacing;      // between the icon and the texts
    int lineSpacing;  // between the name and the status
};

QWidget* productHeader(ViewContext& context, const HeaderLook& look, QWidget* parent);

}  // namespace mira
