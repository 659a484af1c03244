/*
 * Builds a row with an info symbol and a wrapping sentence, and returns it as a child of `parent`.
 */
#include "UI/DesktopChoiceNote.h"

#include <QFont>
#include <QHBoxLayout>

#include "UI/SymbolView.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

QWidget* desktopChoiceNote(const QString& what, QWidget* parent) {
    auto* note = new QWidget(parent);
    note->setObjectName("desktopChoice");
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView("info.circle", 14, Theme::accent(), note), 0, Qt::AlignTop);
    // `what` is inserted as it stands, so it must fit the sentence: "window" gives "Your desktop
    // asks which window to share when you start casting."
    auto* text = makeLabel(QStringLiteral("Your desktop asks which %1 to share when you start casting.").arg(what),
                           11.5, QFont::Normal, Theme::secondary(parent), note);
    text->setObjectName("text");
    text->setWordWrap(true);
    row->addWidget(text, 1);
    return note;
}

}  // namespace mira
