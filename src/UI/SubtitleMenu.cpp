/*
 * Lets the user pick a subtitle track, a text size or a subtitle file, and passes each choice to
 * the model. What the controls show comes back from the model: refresh() rebuilds the track list
 * and sets the check marks from it. The constructor fills sizeActions_ before its closing
 * refresh(), which reads that list in step with sizes().
 */
#include "UI/SubtitleMenu.h"

#include <QActionGroup>
#include <QLayout>

#include "UI/Access.h"
#include "UI/Symbols.h"
#include "UI/Theme.h"

namespace mira {

const std::vector<std::pair<QString, double>>& SubtitleMenu::sizes() {
    static const std::vector<std::pair<QString, double>> rows = {
        {QStringLiteral("Small"), 0.75}, {QStringLiteral("Normal"), 1.0}, {QStringLiteral("Large"), 1.3},
        {QStringLiteral("Extra Large"), 1.7}};
    return rows;
}

SubtitleMenu::SubtitleMenu(ViewContext& context, bool small, QWidget* parent) : ModelView(context, parent) {
    picker_ = Access::titledPicker(QStringLiteral("Subtitles"), "subtitles", small ? 11 : 12, this);
    // QComboBox emits activated only when the user picks a row, so filling the list in refresh()
    // does not write back to the model.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        QVariant id = picker_->itemData(index);
        // The "Off" row is added without data, so its QVariant is invalid and becomes nullopt; the
        // other rows carry a track id.
        model().setMediaSubtitle(id.isValid() ? std::optional(id.toString().toStdString()) : std::nullopt);
    });

    menu_ = new QMenu(this);
    menu_->setObjectName("subtitleMenu");
    menu_->addSection(QStringLiteral("Size"));
    auto* group = new QActionGroup(menu_);
    for (const auto& [name, scale] : sizes()) {
        auto* action = menu_->addAction(name);
        action->setCheckable(true);
        action->setActionGroup(group);
        connect(action, &QAction::triggered, this, [this, scale = scale] { model().setSubtitleScale(scale); });
        // Kept in the order of sizes(), because refresh() pairs the two by index.
        sizeActions_.push_back(action);
    }
    menu_->addSeparator();
    auto* add = menu_->addAction(QStringLiteral("Add Subtitle File\u2026"));
    add->setObjectName("addSubtitleFile");
    connect(add, &QAction::triggered, this, [this] { model().chooseSubtitleFile(); });

    sizeButton_ = new QToolButton(this);
    sizeButton_->setObjectName("subtitleSize");
    sizeButton_->setAutoRaise(true);
    sizeButton_->setPopupMode(QToolButton::InstantPopup);
    sizeButton_->setMenu(menu_);
    const int icon = small ? 14 : 16;
    sizeButton_->setIcon(QIcon(Symbols::pixmap("textformat.size", Theme::primary(this), icon, 2.0)));
    sizeButton_->setIconSize({icon, icon});
    sizeButton_->setToolTip(QStringLiteral("Subtitle size, or add a subtitle file"));
    Access::makeKeyboardButton(sizeButton_, QStringLiteral("Subtitle size, or add a subtitle file"));

    // The widget must have its layout by now, or this would call through null.
    layout()->addWidget(sizeButton_);
    follow({&AppModel::mediaSubtitleChanged, &AppModel::mediaSubtitleFileChanged, &AppModel::mediaProbeChanged,
            &AppModel::subtitleScaleChanged});
    refresh();
}

void SubtitleMenu::refresh() {
    QSignalBlocker quiet(picker_);
    picker_->clear();
    picker_->addItem(QStringLiteral("Off"));
    for (const auto& track : model().subtitleChoices())
        picker_->addItem(QString::fromStdString(track.name), QString::fromStdString(track.id));
    const auto& chosen = model().mediaSubtitle();
    // Index 0 is "Off". findData gives -1 when the chosen id is not among the rows, which leaves
    // the picker with no row selected.
    picker_->setCurrentIndex(chosen ? picker_->findData(QString::fromStdString(*chosen)) : 0);
    // A stored scale that is none of the rows shows none chosen.
    for (size_t i = 0; i < sizes().size(); ++i) sizeActions_[i]->setChecked(sizes()[i].second == model().subtitleScale());
}

}  // namespace mira
