/*
 * Shows the state of the cast on one button and toggles casting when it is clicked. The static
 * functions title and enabled derive the wording and availability from the model alone; refresh
 * applies them together with the spinner, symbol and fill.
 */
#include "UI/CastButton.h"

#include <QHBoxLayout>

#include "UI/LineLabel.h"
#include "UI/Theme.h"

namespace mira {

CastButton::CastButton(ViewContext& context, double height, QWidget* parent) : ModelView(context, parent) {
    auto* label = new QHBoxLayout;
    label->setSpacing(8);
    label->setContentsMargins(12, 0, 12, 0);
    button_ = new TileButton(label, 11, this);
    spinner_ = new Spinner(button_, Theme::white());
    symbol_ = new SymbolView("play.tv.fill", 16, Theme::white(), button_);
    title_ = makeLineLabel({}, 14, QFont::DemiBold, Theme::white(), button_);
    title_->setObjectName("title");
    label->addStretch(1);
    label->addWidget(spinner_);
    label->addWidget(symbol_);
    label->addWidget(title_);
    label->addStretch(1);
    button_->passPointerThrough();
    button_->setMinimumHeight(qRound(height));
    button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Return triggers the button without it having the focus.
    button_->setShortcut(QKeySequence(Qt::Key_Return));
    connect(button_, &QAbstractButton::clicked, this, [this] {
        // Asks the model again at the click, since the button's own state dates from the last
        // refresh.
        if (enabled(model())) perform(actions().toggleCasting);
    });

    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(button_);
    // These cover what refresh reads; the device list counts too, because the title contains the
    // selected TV's name.
    follow({&AppModel::phaseChanged, &AppModel::waitingForPermissionChanged, &AppModel::selectedDeviceChanged,
            &AppModel::devicesChanged});
    refresh();
}

std::string CastButton::title(const AppModel& model) {
    // Tested before the phase, so waiting for permission decides the title even while the phase is
    // idle.
    if (model.waitingForPermission()) return "Waiting for permission\u2026  (tap to cancel)";
    switch (model.phase()) {
    case AppModel::Phase::connecting: return "Connecting\u2026  (tap to cancel)";
    case AppModel::Phase::casting: return "Stop Casting";
    case AppModel::Phase::idle: break;
    }
    // Reached only when idle: a TV named "Den" gives "Cast to Den", and without a name the general
    // title is used.
    if (auto name = model.selectedDeviceName()) return "Cast to " + *name;
    return "Start Casting";
}

bool CastButton::enabled(const AppModel& model) {
    return model.phase() != AppModel::Phase::idle || model.waitingForPermission() || model.selectedDevice();
}

void CastButton::refresh() {
    const bool idle = model().phase() == AppModel::Phase::idle;
    // Waiting counts as busy, so the spinner replaces the symbol although the phase may still be
    // idle.
    const bool busy = model().phase() == AppModel::Phase::connecting || model().waitingForPermission();
    spinner_->setVisible(busy);
    symbol_->setVisible(!busy);
    symbol_->setSymbol(idle ? "play.tv.fill" : "stop.fill", Theme::white());
    title_->setText(QString::fromStdString(title(model())));
    button_->setFill(idle ? Theme::Fill::accentGradient() : Theme::Fill::stopGradient());
    const bool on = enabled(model());
    button_->setEnabled(on);
    button_->setOpacity(on ? 1.0 : 0.45);
}

}  // namespace mira
