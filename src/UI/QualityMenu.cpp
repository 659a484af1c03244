/*
 * Fills a combo box with the qualities a media probe offers and hands the user's pick to the
 * model. Each row keeps its quality's raw value as item data: the pick handler parses it, and
 * refresh searches for it to select a row.
 */
#include "UI/QualityMenu.h"

#include "UI/Access.h"
#include "UI/Theme.h"

namespace mira {

QualityMenu::QualityMenu(ViewContext& context, bool small, QWidget* parent) : ModelView(context, parent) {
    picker_ = Access::titledPicker(QStringLiteral("Quality"), "quality", small ? 11 : 12, this);
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        // The activated signal comes only from a user's pick, so refilling the picker does not
        // write to the model. Data that parses to no quality changes nothing.
        if (auto q = mediaQualityFromRaw(picker_->itemData(index).toString().toStdString()))
            model().setMediaQuality(*q);
    });
    follow({&AppModel::mediaProbeChanged, &AppModel::mediaQualityChanged});
    refresh();
}

QString QualityMenu::label(MediaQuality quality, const MediaProbe& probe) {
    switch (quality) {
    case MediaQuality::automatic: return QStringLiteral("Auto (adapts while playing)");
    case MediaQuality::original: {
        // The rate is rounded to whole megabits: 7,600,000 reads "8 Mbps". A rate below 1 leaves
        // that part out.
        QString text = QStringLiteral("Original \u00B7 ") + QString::fromStdString(probe.resolutionName());
        if (probe.bitRate >= 1) text += QStringLiteral(" \u00B7 ") + QString::number(double(probe.bitRate) / 1e6, 'f', 0) +
                                        QStringLiteral(" Mbps");
        return text;
    }
    default: break;
    }
    static const std::pair<MediaQuality, const char*> targets[] = {
        {MediaQuality::p2160, "4K"}, {MediaQuality::p1440, "2K"}, {MediaQuality::p1080, "1080p"}, {MediaQuality::p720, "720p"}};
    std::string target;
    for (const auto& [q, name] : targets)
        if (q == quality) target = name;
    // For p1080 the target is "1080p": the first rung of that width class supplies the name and
    // rate, and without such a rung the bare "1080p" is returned.
    for (const auto& rung : probe.ladder())
        if (widthClassName(rung.width) == target)
            return QString::fromStdString(rung.name()) + QStringLiteral(" \u00B7 ") +
                   QString::number(rung.bitRate / 1'000'000) + QStringLiteral(" Mbps");
    return QString::fromStdString(target);
}

MediaQuality QualityMenu::shown(MediaQuality chosen, const MediaProbe& probe) {
    auto choices = probe.qualityChoices();
    return std::find(choices.begin(), choices.end(), chosen) != choices.end() ? chosen : MediaQuality::original;
}

void QualityMenu::refresh() {
    const auto& probe = model().mediaProbe();
    QSignalBlocker quiet(picker_);
    picker_->clear();
    // Without a probe the picker stays empty, as the old rows are already gone.
    if (!probe) return;
    for (auto q : probe->qualityChoices()) picker_->addItem(label(q, *probe), QString::fromStdString(rawValue(q)));
    picker_->setCurrentIndex(picker_->findData(QString::fromStdString(rawValue(shown(model().mediaQuality(), *probe)))));
}

}  // namespace mira
