/*
 * Shows a fixed lock line in every phase but idle, not only while casting; refresh runs once at
 * construction and then on phase changes.
 */
#include "UI/LockedNote.h"

#include <QHBoxLayout>

#include "UI/SymbolLabel.h"
#include "UI/Theme.h"

namespace mira {

LockedNote::LockedNote(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(new SymbolLabel("lock.fill", QStringLiteral("Stop casting to change these settings"), 10.5,
                                   QFont::Normal, Theme::secondary(this), false, this));
    follow({&AppModel::phaseChanged});
    refresh();
}

void LockedNote::refresh() { setVisible(model().phase() != AppModel::Phase::idle); }

}  // namespace mira
