/*
 * Shows and controls the media session that plays on the TV. Status flows one way: the model
 * signals a change and refresh() redraws the card from it. User input flows the other way through
 * the functions in playback, which by default look up the model's current session. Moving the
 * slider is kept apart from both: scrubTo() stores the wanted time in scrub_, refresh() leaves the
 * handle alone while that is set, and release() clears it and sends the seek.
 */
#include "UI/NowPlayingCard.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <climits>
#include <cmath>

#include "UI/Access.h"
#include "UI/LineLabel.h"
#include "UI/QualityMenu.h"
#include "UI/SubtitleMenu.h"
#include "UI/SymbolView.h"
#include "UI/Symbols.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

using State = MediaPlayerSession::Status::State;

namespace {

// Pads the minutes and seconds inside a time, so 7 becomes "07" and 42 stays as it is.
QString twoDigits(long long n) { return QString::number(n).rightJustified(2, '0'); }

}  // namespace

NowPlayingCard::NowPlayingCard(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent), compact_(compact) {
    AppModel* m = &model();
    // Each function asks the model for the session at the time of the call, so none of them holds
    // on to a session that has ended or been replaced. The handlers below read playback when they
    // run, so functions assigned after construction take effect too.
    playback.present = [m] { return m->mediaSession() != nullptr; };
    playback.seek = [m](double t) {
        if (auto s = m->mediaSession()) s->seek(t);
    };
    playback.skip = [m](double by) {
        if (auto s = m->mediaSession()) s->skip(by);
    };
    playback.command = [m](const std::string& type) {
        if (auto s = m->mediaSession()) s->command(type);
    };

    auto* column = new QVBoxLayout(this);
    const int padding = compact ? 8 : 12;
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(8);

    notice_ = new SymbolLabel("wand.and.stars", {}, 10.5, QFont::Normal, Theme::accent(), true, this);
    notice_->setObjectName("notice");
    notice_->text()->setTextFormat(Qt::PlainText);
    column->addWidget(notice_);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(new SymbolView("play.tv.fill", 14, Theme::accent(), this));
    title_ = new LineLabel({}, this, Qt::ElideMiddle);
    Theme::style(title_, 12.5, QFont::DemiBold, Theme::primary(this));
    title_->setObjectName("title");
    state_ = makeLabel({}, 10.5, QFont::Normal, Theme::secondary(this), this);
    state_->setObjectName("state");
    titleRow->addWidget(title_, 1);
    titleRow->addWidget(state_);
    column->addLayout(titleRow);

    position_ = new QWidget(this);
    auto* positionBox = new QVBoxLayout(position_);
    positionBox->setContentsMargins(0, 0, 0, 0);
    positionBox->setSpacing(2);
    slider_ = new QSlider(Qt::Horizontal, position_);
    slider_->setObjectName("position");
    slider_->setAccessibleName(QStringLiteral("Playback position"));
    slider_->setFocusPolicy(Qt::StrongFocus);
    // The slider counts tenths of a second, so an arrow key moves 100 steps, or 10 seconds, and a
    // page key 600 steps, or one minute.
    slider_->setSingleStep(int(10 * kSliderScale));
    slider_->setPageStep(int(60 * kSliderScale));
    slider_->installEventFilter(this);
    connect(slider_, &QSlider::sliderMoved, this, [this](int value) { scrubTo(value); });
    connect(slider_, &QSlider::sliderReleased, this, [this] { release(); });
    // Keys and clicks beside the handle move it without a drag; their release seeks.
    connect(slider_, &QSlider::actionTriggered, this, [this](int) {
        // A drag is left to sliderMoved. At this signal the slider has updated sliderPosition()
        // but not yet value(), so reading value() would give the time before the move.
        if (!slider_->isSliderDown()) scrubTo(slider_->sliderPosition());
    });
    auto* times = new QHBoxLayout;
    elapsed_ = makeLabel({}, 10.5, QFont::Normal, Theme::secondary(this), position_);
    elapsed_->setObjectName("elapsed");
    remaining_ = makeLabel({}, 10.5, QFont::Normal, Theme::secondary(this), position_);
    remaining_->setObjectName("remaining");
    times->addWidget(elapsed_);
    times->addStretch(1);
    times->addWidget(remaining_);
    positionBox->addWidget(slider_);
    positionBox->addLayout(times);
    column->addWidget(position_);

    auto* transport = new QHBoxLayout;
    transport->setSpacing(22);
    back_ = symbolButton("gobackward.10", 17, QStringLiteral("Back 10 seconds"));
    back_->setObjectName("back");
    playPause_ = symbolButton("play.circle.fill", compact ? 26 : 32, QStringLiteral("Play"));
    playPause_->setObjectName("playPause");
    forward_ = symbolButton("goforward.30", 17, QStringLiteral("Forward 30 seconds"));
    forward_->setObjectName("forward");
    connect(back_, &QToolButton::clicked, this, [this] {
        if (perform(playback.present)) perform(playback.skip, -10.0);
    });
    connect(forward_, &QToolButton::clicked, this, [this] {
        if (perform(playback.present)) perform(playback.skip, 30.0);
    });
    connect(playPause_, &QToolButton::clicked, this, [this] { togglePlay(); });
    transport->addStretch(1);
    transport->addWidget(back_);
    transport->addWidget(playPause_);
    transport->addWidget(forward_);
    transport->addStretch(1);
    column->addLayout(transport);

    quality_ = new QualityMenu(context, true, this);
    column->addWidget(quality_);
    sending_ = makeLabel({}, 10.5, QFont::Normal, Theme::secondary(this), this);
    sending_->setObjectName("sending");
    // The ignored width lets a long network text be cut off instead of widening the card.
    sending_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(sending_);
    subtitles_ = new SubtitleMenu(context, true, this);
    column->addWidget(subtitles_);

    setBackground(Theme::primary(this, 0.05), 10);
    follow({&AppModel::nowPlayingChanged, &AppModel::mediaProbeChanged, &AppModel::mediaSubtitleFileChanged});
    refresh();
}

QToolButton* NowPlayingCard::symbolButton(const std::string& symbol, int size, const QString& name) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setIconSize({size, size});
    button->setIcon(QIcon(Symbols::pixmap(symbol, Theme::primary(this), size, 2.0)));
    button->setToolTip(name);
    Access::makeKeyboardButton(button, name);
    return button;
}

QString NowPlayingCard::fmt(double seconds) {
    long long s = 0;
    // NaN, infinities, negative values and numbers near the limit of long long all leave s at 0,
    // because converting a double that does not fit is undefined. Fractions are dropped: 3661.9
    // becomes 3661, which gives 1 hour, 61 % 60 = 1 minute and 1 second, or "1:01:01".
    if (std::isfinite(seconds) && seconds > 0 && seconds < 9.0e18) s = (long long)seconds;
    if (s >= 3600) return QString::number(s / 3600) + ':' + twoDigits((s / 60) % 60) + ':' + twoDigits(s % 60);
    return QString::number(s / 60) + ':' + twoDigits(s % 60);
}

QString NowPlayingCard::stateText(State state) {
    // There is no default case, so a compiler can warn when a new state lacks its text; a value
    // outside the list gives an empty string.
    switch (state) {
    case State::connecting: return QStringLiteral("Connecting\u2026");
    case State::converting: return QStringLiteral("Optimizing\u2026");
    case State::loading: return QStringLiteral("Loading\u2026");
    case State::switching: return QStringLiteral("Changing quality\u2026");
    case State::playing: return QStringLiteral("Playing");
    case State::paused: return QStringLiteral("Paused");
    case State::buffering: return QStringLiteral("Buffering\u2026");
    case State::finished: return QStringLiteral("Finished");
    }
    return {};
}

void NowPlayingCard::scrubTo(int value) {
    // The scale is a double, so slider value 125 becomes 12.5 seconds rather than 12.
    scrub_ = value / kSliderScale;
    if (const auto& status = model().nowPlaying()) showTimes(*scrub_, status->duration);
}

void NowPlayingCard::release() {
    // Several events can end the same move, such as a key release followed by a loss of focus. The
    // first one takes the stored time and the later ones return here, so one move sends one seek.
    if (!scrub_) return;
    double to = *scrub_;
    // Cleared before the seek, so that a refresh set off by the seek already follows the model
    // again.
    scrub_.reset();
    if (perform(playback.present)) perform(playback.seek, to);
    refresh();
}

bool NowPlayingCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == slider_) {
        // A held arrow key sends auto-repeat releases as well; skipping them puts off the seek
        // until the key is really let go.
        if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) release();
        // The slider ends its own drag first; this only ends moves made beside the handle.
        if (event->type() == QEvent::MouseButtonRelease && !slider_->isSliderDown()) release();
        if (event->type() == QEvent::FocusOut && !slider_->isSliderDown()) release();
    }
    // The filter only watches. It sees an event before the slider does and passes it on, so when a
    // drag ends the slider is still down here, and sliderReleased does the seek instead.
    return ModelView::eventFilter(watched, event);
}

// At 100 of 250 seconds the labels read "1:40" and "-2:30". A position past the end shows "-0:00",
// since fmt() turns negative values into zero.
void NowPlayingCard::showTimes(double position, double duration) {
    elapsed_->setText(fmt(position));
    remaining_->setText(QStringLiteral("-") + fmt(duration - position));
}

void NowPlayingCard::togglePlay() {
    const auto& status = model().nowPlaying();
    if (!status || !perform(playback.present)) return;
    // Every state other than playing sends PLAY, including paused, buffering and finished. This
    // matches the icon, which refresh() turns into a pause sign only while playing.
    perform(playback.command, std::string(status->state == State::playing ? "PAUSE" : "PLAY"));
}

void NowPlayingCard::refresh() {
    const auto& status = model().nowPlaying();
    setVisible(status.has_value());
    if (!status) {
        // A move left unfinished when playback ends is dropped, or its time could be applied to
        // the next video.
        scrub_.reset();
        return;
    }
    // The session's own notice wins over the text about the conversion. With neither, the old text
    // stays in the label, which is hidden below.
    if (status->notice) {
        notice_->text()->setText(QString::fromStdString(*status->notice));
    } else if (status->convertedFrom) {
        notice_->text()->setText(QStringLiteral("Optimized ") + QString::fromStdString(*status->convertedFrom) +
                                 QStringLiteral(" for your TV"));
    }
    notice_->setVisible(status->notice || status->convertedFrom);

    title_->setText(QString::fromStdString(status->title));
    title_->setToolTip(title_->text());
    state_->setText(stateText(status->state));

    // Without a known length there is no range for the slider and no remaining time to work out.
    position_->setVisible(status->duration > 0);
    if (status->duration > 0) {
        const double shown = scrub_.value_or(status->position);
        // The slider takes int values, so the top is capped before the conversion. A two-hour
        // video, 7200 seconds, gives 72000 steps.
        const double top = std::min(status->duration * kSliderScale, double(INT_MAX));
        // A new range can shift the handle in mid-drag, and blocking the signals keeps that from
        // being taken for a move by the user.
        QSignalBlocker quiet(slider_);
        slider_->setRange(0, int(top));
        // Status updates keep arriving while the user moves the handle; without this check each
        // would pull it back to the playing position.
        if (!slider_->isSliderDown() && !scrub_)
            slider_->setValue(int(std::clamp(status->position * kSliderScale, 0.0, top)));
        showTimes(shown, status->duration);
    }

    const bool playing = status->state == State::playing;
    const int size = compact_ ? 26 : 32;
    playPause_->setIcon(QIcon(Symbols::pixmap(playing ? "pause.circle.fill" : "play.circle.fill", Theme::accent(), size, 2.0)));
    playPause_->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    playPause_->setToolTip(playPause_->accessibleName());
    // An icon made from a pixmap does not carry the symbol's name, so the name is kept as a
    // property.
    playPause_->setProperty("symbol", playing ? "pause.circle.fill" : "play.circle.fill");

    const auto& probe = model().mediaProbe();
    // The probe is tested first because the later parts, here and in the next line, read through
    // it.
    const bool convertible = probe && model().mediaToolsFound() && probe->videoCodec;
    const bool quality = convertible && probe->qualityChoices().size() > 2;
    quality_->setVisible(quality);
    sending_->setVisible(quality && !compact_ && status->qualityLabel);
    // The rate is rounded to whole numbers, so 23.6 reads "about 24 Mbps". It is left out when no
    // measurement exists.
    if (status->qualityLabel) {
        QString text = QStringLiteral("Sending ") + QString::fromStdString(*status->qualityLabel);
        if (status->networkMbps)
            text += QStringLiteral(" \u00B7 your network delivers about ") + QString::number(*status->networkMbps, 'f', 0) +
                    QStringLiteral(" Mbps");
        sending_->setText(text);
    }
    subtitles_->setVisible(convertible && !model().subtitleChoices().empty());
}

}  // namespace mira
