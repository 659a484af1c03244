/*
 * Upper-cases the text before the base label gets it, then styles it and widens the letter
 * spacing.
 */
#include "UI/SectionLabel.h"

#include "UI/Theme.h"

namespace mira {

SectionLabel::SectionLabel(const QString& text, QWidget* parent) : TextLabel(text.toUpper(), parent) {
    Theme::style(this, 10.5, QFont::DemiBold, Theme::secondary(parent ? parent : this));
    QFont f = font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    setFont(f);
}

}  // namespace mira
