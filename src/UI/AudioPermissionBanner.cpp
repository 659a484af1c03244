/*
 * Builds a notice with a heading, an optional explanation and one button, and ties its visibility
 * to a single model value. The button only runs an action; the notice goes away when the model
 * says that the permission is no longer needed.
 */
#include "UI/AudioPermissionBanner.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "UI/SymbolLabel.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

AudioPermissionBanner::AudioPermissionBanner(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent) {
    auto* column = new QVBoxLayout(this);
    // Compact mode narrows the margin from 12 to 8 and drops the explanation; the heading and the
    // button stay.
    const int pad = compact ? 8 : 12;
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(6);
    column->addWidget(new SymbolLabel("speaker.wave.2.circle.fill", QStringLiteral("Allow System Audio Recording"), 12,
                                      QFont::DemiBold, Theme::accent(), false, this));
    if (!compact) {
        auto* text = makeLabel(QStringLiteral("For the best TV sound from every app, Miravellon records the computer's "
                                              "sound from the sound server. Miravellon switches over by itself once it "
                                              "can, with no need to stop casting."),
                               11, QFont::Normal, Theme::secondary(this), this);
        text->setObjectName("explanation");
        text->setWordWrap(true);
        column->addWidget(text);
    }
    // Asks the sound server again; its privacy settings open where it refuses.
    auto* open = Theme::smallButton(QStringLiteral("Allow Sound Recording"), this);
    open->setObjectName("openSettings");
    connect(open, &QPushButton::clicked, this, [this] { perform(actions().allowSystemAudio); });
    column->addWidget(open, 0, Qt::AlignLeft);
    setBackground(Theme::tint(Theme::accent(), 0.1), 10);
    follow({&AppModel::audioPermissionNeededChanged});
    // The signal reports later changes only, so the starting visibility has to be set here.
    refresh();
}

// Pressing the button does not hide the banner: it stays until the model's flag turns false.
void AudioPermissionBanner::refresh() { setVisible(model().audioPermissionNeeded()); }

}  // namespace mira
