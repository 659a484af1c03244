/*
 * Builds the warning once and afterwards only shows or hides it. The constructor lays out the text
 * and buttons, follows the model's permission signal and then calls refresh for the present state.
 * The buttons pass actions from the view context to perform and leave the banner's own state
 * alone.
 */
#include "UI/PermissionBanner.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/Desktop/Workspace.h"
#include "UI/SymbolLabel.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

PermissionBanner::PermissionBanner(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->addWidget(new SymbolLabel("lock.shield.fill", QStringLiteral("Screen Recording is off"), 12.5,
                                      QFont::DemiBold, Theme::orange(), false, this));
    auto* text = makeLabel(QStringLiteral("Miravellon needs it to show your screen on the TV. Allow Miravellon to "
                                          "record the screen in your desktop's privacy settings, then reopen the app."),
                           11.5, QFont::Normal, Theme::secondary(this), this);
    // Without wrapping, the text would ask for the width of one long line and widen the host.
    text->setWordWrap(true);
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    // Left out where the desktop has no privacy settings to open.
    if (canOpen(actions(), Workspace::privacySettingsAddress)) {
        auto* open = Theme::smallButton(QStringLiteral("Open Privacy Settings"), this);
        open->setObjectName("openSettings");
        // The action is looked up at the click, not when the button is built.
        connect(open, &QPushButton::clicked, this, [this] { perform(actions().requestScreenPermission); });
        buttons->addWidget(open);
    }
    auto* reopen = Theme::smallButton(QStringLiteral("Reopen Miravellon"), this);
    reopen->setObjectName("reopen");
    connect(reopen, &QPushButton::clicked, this, [this] { perform(actions().relaunch); });
    buttons->addWidget(reopen);
    buttons->addStretch(1);
    column->addLayout(buttons);
    setBackground(Theme::tint(Theme::orange(), 0.1), 10);
    follow({&AppModel::screenPermissionChanged});
    // Sets the starting visibility, since the signal reports only later changes.
    refresh();
}

void PermissionBanner::refresh() { setVisible(!model().screenPermission()); }

}  // namespace mira
