/*
 * Turns the model's live statistics into a row of small capsules. Each refresh formats the numbers
 * as texts through chips() and compares the result with shown_. The row is rebuilt only when a
 * text or the set of chips differs; without statistics the strip is hidden and holds no chips.
 */
#include "UI/StatsStrip.h"

#include <QPainter>

#include "Platform/Runtime/NumberText.h"
#include "UI/ModelView.h"
#include "UI/SymbolView.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

namespace {

// One chip: a symbol and its text in a faint capsule.
class ChipView : public QWidget {
public:
    ChipView(const StatsStrip::Chip& chip, QWidget* parent) : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 3, 6, 3);
        row->setSpacing(3);
        row->addWidget(new SymbolView(chip.symbol, 10, Theme::secondary(this), this));
        if (!chip.text.empty())
            row->addWidget(makeLabel(QString::fromStdString(chip.text), 10.5, QFont::Medium, Theme::secondary(this), this));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        Theme::fillRounded(p, QRectF(rect()), height() / 2.0, Theme::Fill::of(Theme::primary(this, 0.06)));
    }
};

}  // namespace

StatsStrip::StatsStrip(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent), compact_(compact) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(6);
    follow({&AppModel::statsChanged});
    refresh();
}

std::vector<StatsStrip::Chip> StatsStrip::chips(const CastSession::LiveStats& stats, bool compact) {
    std::vector<Chip> out;
    if (!compact) out.push_back({"rectangle.on.rectangle", std::to_string(stats.height) + "p"});
    // Rounding here also decides how often the row is rebuilt: 59.7 and 60.2 both give "60 fps",
    // which counts as no change.
    out.push_back({"speedometer", formatC("%.0f fps", stats.fps)});
    out.push_back({"antenna.radiowaves.left.and.right", formatC("%.1f Mbps", stats.mbps)});
    out.push_back({"timer", formatC("%.0f ms", stats.rttMs)});
    if (stats.audio) out.push_back({"speaker.wave.2.fill", compact ? "" : "Sound"});
    return out;
}

void StatsStrip::refresh() {
    const auto& stats = model().stats();
    setVisible(stats.has_value());
    auto wanted = stats ? chips(*stats, compact_) : std::vector<Chip>{};
    if (wanted == shown_) return;
    shown_ = std::move(wanted);
    // Deleting a layout item leaves its widget alive, so the chip is deleted first; a stretch has
    // no widget, and deleting null does nothing.
    while (auto* item = row_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Stretches at both ends centre the full strip; the compact one gets only the trailing stretch
    // and stays at the leading edge.
    if (!compact_) row_->addStretch(1);
    for (const auto& chip : shown_) row_->addWidget(new ChipView(chip, this));
    row_->addStretch(1);
}

}  // namespace mira
