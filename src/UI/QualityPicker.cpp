/*
 * Lays out one tile per quality preset in a row, with a hint below, and repaints them from the
 * model. A click only selects the preset in the model; the look of the tiles is set in refresh,
 * which compares the model's quality with each preset's id. The constructor therefore has to build
 * everything before it calls refresh.
 */
#include "UI/QualityPicker.h"

#include <QHBoxLayout>

#include "UI/FittingLabel.h"
#include "UI/Layouts.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

QualityPicker::QualityPicker(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    row_ = new QWidget(this);
    auto* row = rowOf(row_, 6);
    // Each pass appends one entry to buttons_ and one to parts_, in the order of the presets.
    // refresh uses the preset's index for both, so the three lists must stay in step.
    for (const auto& preset : AppModel::qualities()) {
        auto* label = new QVBoxLayout;
        label->setSpacing(2);
        label->setContentsMargins(4, 4, 4, 4);
        auto* button = new TileButton(label, 8, row_);
        button->setObjectName(QString::fromStdString(preset.title));
        auto* title = makeLabel(QString::fromStdString(preset.title), 12, QFont::DemiBold, Theme::primary(this), button);
        title->setAlignment(Qt::AlignCenter);
        auto* detail = new FittingLabel(10, 0.8, button);
        detail->setText(QString::fromStdString(preset.detail));
        detail->setAlignment(Qt::AlignCenter);
        label->addWidget(title);
        label->addWidget(detail);
        button->passPointerThrough();
        button->setMinimumHeight(38);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The preset is captured by value, so the click does not depend on the loop variable.
        connect(button, &QAbstractButton::clicked, this, [this, preset] { model().selectQuality(preset); });
        row->addWidget(button, 1);
        buttons_.push_back(button);
        parts_.push_back({title, detail});
    }
    column->addWidget(row_);
    hint_ = new SymbolLabel("info.circle",
                            QStringLiteral("If your TV or set-top box doesn't support 4K and shows a black screen, "
                                           "Miravellon switches to 1080p by itself. If it doesn't switch, choose "
                                           "Ultra (1080p) yourself."),
                            10.5, QFont::Normal, Theme::secondary(this), true, this);
    hint_->setObjectName("nativeHint");
    column->addWidget(hint_);
    follow({&AppModel::qualityIDChanged, &AppModel::phaseChanged});
    refresh();
}

// The selected tile keeps white text on the accent gradient in every phase, so the current choice
// stays visible while the row is disabled. The others fade from primary and secondary to tertiary
// when the phase is not idle.
void QualityPicker::refresh() {
    const auto& presets = AppModel::qualities();
    const bool idle = model().phase() == AppModel::Phase::idle;
    for (size_t i = 0; i < presets.size(); ++i) {
        const bool selected = model().qualityID() == presets[i].id;
        buttons_[i]->setFill(selected ? Theme::Fill::accentGradient() : Theme::Fill::of(Theme::primary(this, 0.06)));
        QColor detail = Theme::white();
        detail.setAlphaF(0.85f);
        // The presets that cannot be chosen now look it.
        Theme::style(parts_[i].title, 12, QFont::DemiBold,
                     selected ? Theme::white() : idle ? Theme::primary(this) : Theme::tertiary(this));
        Theme::style(parts_[i].detail, 10, QFont::Normal,
                     selected ? detail : idle ? Theme::secondary(this) : Theme::tertiary(this));
    }
    // Disabling the row blocks all its tiles at once; the hint is not its child and is unaffected.
    row_->setEnabled(idle);
    hint_->setVisible(model().quality().height == 0);
}

}  // namespace mira
