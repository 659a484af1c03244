#include "UI/ModePicker.h"

#include <QHBoxLayout>

#include "UI/Layouts.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

const std::vector<ModeInfo>& modeTable() {
    static const std::vector<ModeInfo> table = {
        {CastMode::mirror, "rectangle.on.rectangle", "Mirror", "Show your whole screen on the TV"},
        {CastMode::window, "macwindow", "Window", "Show just one app window"},
        {CastMode::extend, "rectangle.split.2x1", "Extend", "Use the TV as a second screen"},
        {CastMode::media, "play.rectangle", "Video File", "Play a video at full original quality"},
    };
    return table;
}

ModePicker::ModePicker(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent), compact_(compact) {
    auto* row = rowOf(this, 6);
    for (const auto& info : modeTable()) {
        auto* label = new QVBoxLayout;
        label->setSpacing(4);
        label->setContentsMargins(2, 4, 2, 4);
        auto* button = new TileButton(label, 9, this);
        button->setObjectName(info.name);
        button->setToolTip(info.help);
        auto* symbol = new SymbolView(info.symbol, compact ? 15 : 18, Theme::primary(this), button);
        auto* name = makeLabel(info.name, compact ? 10.5 : 11.5, QFont::DemiBold, Theme::primary(this), button);
        name->setAlignment(Qt::AlignCenter);
        label->addWidget(symbol, 0, Qt::AlignHCenter);
        label->addWidget(name);
        button->passPointerThrough();
        button->setMinimumHeight(compact ? 50 : 62);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        connect(button, &QAbstractButton::clicked, this, [this, mode = info.mode] { model().selectMode(mode); });
        row->addWidget(button, 1);
        buttons_[info.mode] = button;
        parts_[info.mode] = {symbol, name};
    }
    follow({&AppModel::modeChanged, &AppModel::phaseChanged});
    refresh();
}

void ModePicker::refresh() {
    const bool idle = model().phase() == AppModel::Phase::idle;
    for (const auto& info : modeTable()) {
        const bool selected = model().mode() == info.mode;
        // The modes that cannot be chosen now look it.
        const QColor foreground = selected ? Theme::white() : idle ? Theme::primary(this) : Theme::tertiary(this);
        buttons_[info.mode]->setFill(selected ? Theme::Fill::accentGradient()
                                              : Theme::Fill::of(Theme::primary(this, 0.06)));
        parts_[info.mode].symbol->setSymbol(info.symbol, foreground);
        Theme::style(parts_[info.mode].name, compact_ ? 10.5 : 11.5, QFont::DemiBold, foreground);
    }
    setEnabled(idle);
}

}  // namespace mira
