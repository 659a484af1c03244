/*
 * Stacks the window's parts in one column of fixed width and shows or hides them by cast mode and
 * phase. The constructor builds every part once, and refresh afterwards only changes visibility,
 * the enabled state of the options and the toggles. The error banner and the lock note follow the
 * model on their own, so refresh leaves them alone.
 */
#include "UI/MainWindow.h"

#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "UI/AirPlayHint.h"
#include "UI/AudioPermissionBanner.h"
#include "UI/Card.h"
#include "UI/CastButton.h"
#include "UI/DeviceList.h"
#include "UI/ErrorBanner.h"
#include "UI/Layouts.h"
#include "UI/LockedNote.h"
#include "UI/ModeDetail.h"
#include "UI/ModePicker.h"
#include "UI/OptionRows.h"
#include "UI/OptionToggle.h"
#include "UI/PermissionBanner.h"
#include "UI/ProductHeader.h"
#include "UI/QualityPicker.h"
#include "UI/SectionLabel.h"
#include "UI/StatsStrip.h"
#include "UI/Symbols.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

namespace {

// Wrapping lets a long note grow in height, as the column's width is fixed.
QLabel* note(const QString& text, const QColor& color, QWidget* parent) {
    auto* label = makeLabel(text, 10.5, QFont::Normal, color, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

MainWindow::MainWindow(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    setFixedWidth(columnWidth);
    setAccessibleName("Miravellon");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    column->addWidget(header());
    column->addWidget(new PermissionBanner(context, this));
    column->addWidget(new AudioPermissionBanner(context, false, this));
    column->addWidget(new ErrorBanner(context, this));

    auto* tvs = columnStack(7);
    tvs->addWidget(new SectionLabel("Cast to", this));
    tvs->addWidget(new Card(6, new DeviceList(context, false), this));
    tvs->addWidget(new AirPlayHint(context, this));
    column->addLayout(tvs);

    auto* modes = columnStack(7);
    modes->addWidget(new SectionLabel("Mode", this));
    modes->addWidget(new ModePicker(context, false, this));
    modes->addWidget(new ModeDetail(context, false, this));
    column->addLayout(modes);

    // The screen modes' quality and options.
    screenRows_ = new QWidget(this);
    auto* screen = columnStack(16);
    screenRows_->setLayout(screen);
    auto* quality = columnStack(7);
    quality->addWidget(new SectionLabel("Quality", screenRows_));
    quality->addWidget(new QualityPicker(context, screenRows_));
    screen->addLayout(quality);
    auto* optionBox = new QWidget;
    auto* optionStack = columnStack(12);
    optionBox->setLayout(optionStack);
    OptionRows rows = OptionRows::make(model(), true, optionBox);
    // Kept as members so that refresh can put the same group together again.
    sound_ = rows.sound;
    silent_ = rows.silent;
    privacy_ = rows.privacy;
    optionStack->addWidget(sound_);
    optionStack->addWidget(hairline(optionBox));
    optionStack->addWidget(silent_);
    optionStack->addWidget(hairline(optionBox));
    optionStack->addWidget(privacy_);
    options_ = new Card(12, optionBox, screenRows_);
    screen->addWidget(options_);
    column->addWidget(screenRows_);

    locked_ = new LockedNote(context, this);
    // Added to the column rather than to the screen rows, so it can still appear in media mode,
    // where those rows are hidden.
    column->addWidget(locked_);

    auto* cast = columnStack(10);
    cast->addWidget(new CastButton(context, 46, this));
    // The strip hides itself without statistics; this holder hides it outside screen casts.
    stats_ = new QWidget(this);
    auto* statsBox = columnStack(0);
    stats_->setLayout(statsBox);
    statsBox->addWidget(new StatsStrip(context, false, stats_), 0, Qt::AlignHCenter);
    cast->addWidget(stats_);
    mediaNote_ = note("Keep working: the TV streams the file in the background. You can close this window; "
                      "control playback from the tray.",
                      Theme::secondary(this), this);
    mediaNote_->setAlignment(Qt::AlignHCenter);
    cast->addWidget(mediaNote_);
    column->addLayout(cast);

    column->addWidget(note("Protected video (Netflix, Prime Video, Apple TV+) appears black when mirrored. That's "
                           "the services' copy protection; use the TV's own app for those.",
                           Theme::tertiary(this), this));

    // Mode and phase decide what is visible. The other three signals matter to the toggles, so
    // that an option changed elsewhere shows here too.
    follow({&AppModel::modeChanged, &AppModel::phaseChanged, &AppModel::sendAudioChanged,
            &AppModel::silentMacChanged, &AppModel::privacyModeChanged});
    refresh();
}

QWidget* MainWindow::header() {
    auto* row = productHeader(context(), {.icon = 46, .title = 19, .spacing = 12, .lineSpacing = 3}, this);
    auto* gear = new QToolButton(row);
    gear->setAutoRaise(true);
    // Rendered once, at the pixel ratio the window has while it is being built; the icon size
    // below stays 15 in logical pixels.
    gear->setIcon(QIcon(Symbols::pixmap("gearshape", Theme::secondary(row), 15, devicePixelRatioF())));
    gear->setIconSize(QSize(15, 15));
    gear->setToolTip("Settings");
    gear->setAccessibleName("Settings");
    gear->setFocusPolicy(Qt::StrongFocus);
    gear->setObjectName("settingsButton");
    // openSettings is read at the click, so the owner can set it after the window is constructed.
    connect(gear, &QToolButton::clicked, this, [this] { perform(openSettings); });
    // The product header's row must have a box layout, because the cast does not check it.
    static_cast<QBoxLayout*>(row->layout())->addWidget(gear, 0, Qt::AlignVCenter);
    return row;
}

// A screen cast shows the screen rows with locked options, and the statistics. A media cast hides
// both and shows the note instead. When idle, neither the statistics nor the note is visible.
void MainWindow::refresh() {
    const AppModel& m = model();
    bool media = m.mode() == CastMode::media;
    bool idle = m.phase() == AppModel::Phase::idle;
    screenRows_->setVisible(!media);
    // Disables only the options card; the quality picker above it is outside the card.
    options_->setEnabled(idle);
    // The statistics need the casting phase itself, while the media note appears in any phase but
    // idle.
    stats_->setVisible(!media && m.phase() == AppModel::Phase::casting);
    mediaNote_->setVisible(media && !idle);
    // The temporary group only borrows the stored pointers.
    OptionRows{sound_, silent_, privacy_}.refresh(m);
}

}  // namespace mira
