/*
 * Puts together the app icon, the name and a status pill as one row, with sizes taken from the
 * given look.
 */
#include "UI/ProductHeader.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "UI/AppIconView.h"
#include "UI/Layouts.h"
#include "UI/StatusPill.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

QWidget* productHeader(ViewContext& context, const HeaderLook& look, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = rowOf(row, look.spacing);
    line->addWidget(new AppIconView(look.icon, row));
    auto* texts = columnStack(look.lineSpacing);
    texts->addWidget(makeLabel("Miravellon", look.title, QFont::Bold, Theme::primary(row), row));
    // Left alignment keeps the pill at its own width instead of stretching it across the column.
    texts->addWidget(new StatusPill(context, row), 0, Qt::AlignLeft);
    line->addLayout(texts);
    line->addStretch(1);
    return row;
}

}  // namespace mira
