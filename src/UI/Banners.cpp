/*
 * Builds three notices on one pattern: the constructor lays out the children, connects the
 * buttons, names the model signals to follow and calls refresh once for the starting state. After
 * that, refresh carries model values into visibility and text. The buttons never hide a banner
 * themselves: they run an action or write to the model, and the banner follows the model's value.
 */
#include "UI/Banners.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "Platform/Workspace.h"

namespace mira {

namespace {
// Works on a copy of the colour and replaces its alpha instead of multiplying it, so the result
// has exactly `opacity` whatever the alpha was before.
QColor tint(QColor c, double opacity) {
    c.setAlphaF(float(opacity));
    return c;
}
}  // namespace

QPushButton* makeSmallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFont(Theme::font(11));
    return button;
}

ErrorBanner::ErrorBanner(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    row->addWidget(new SymbolView("exclamationmark.triangle.fill", 14, Theme::orange(), this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    // Starts without text; refresh fills it from the model's last error.
    message_ = makeLabel({}, 11.5, QFont::Normal, Theme::primary(this), this);
    message_->setObjectName("message");
    message_->setWordWrap(true);
    report_ = new LinkButton(QStringLiteral("Send a report to support\u2026"), 11, this);
    report_->setObjectName("report");
    report_->setToolTip(
        QStringLiteral("Opens an email with technical details attached. No file names or screen contents."));
    connect(report_, &QAbstractButton::clicked, this, [this] { perform(actions().sendReport); });
    texts->addWidget(message_);
    // Aligned: a fixed-width item would hold the whole column, and the message, to its width.
    texts->addWidget(report_, 0, Qt::AlignLeft);
    // The stretch gives the texts all the spare width, which pushes the close button to the right
    // edge.
    row->addLayout(texts, 1);
    auto* close = new TileButton(new QHBoxLayout, 0, this);
    close->setObjectName("close");
    close->layout()->setContentsMargins(2, 2, 2, 2);
    close->layout()->addWidget(new SymbolView("xmark", 10, Theme::secondary(this), close));
    close->passPointerThrough();
    connect(close, &QAbstractButton::clicked, this, [this] {
        // Both values are cleared because each drives its own part: the error shows the banner,
        // the failure shows the report link. A failure left behind could put the link under a
        // later error that has nothing to report.
        model().setLastError(std::nullopt);
        model().setLastFailure(std::nullopt);
    });
    row->addWidget(close, 0, Qt::AlignTop);
    setBackground(tint(Theme::orange(), 0.12), 10);
    // Error and failure are separate values, so the link can come or go while the message stays
    // the same.
    follow({&AppModel::lastErrorChanged, &AppModel::lastFailureChanged});
    refresh();
}

void ErrorBanner::refresh() {
    const auto& error = model().lastError();
    setVisible(error.has_value());
    // With no error the text becomes empty, so the hidden banner keeps no old message and the
    // empty optional is never read.
    message_->setText(QString::fromStdString(error.value_or("")));
    // An error without a recorded failure shows its message but no report link.
    report_->setVisible(model().lastFailure().has_value());
}

PermissionBanner::PermissionBanner(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->addWidget(new SymbolLabel("lock.shield.fill", QStringLiteral("Screen Recording is off"), 12.5,
                                      QFont::DemiBold, Theme::orange(), false, this));
    auto* text = makeLabel(QStringLiteral("Miravellon needs it to show your screen on the TV. Allow Miravellon to "
                                          "record the screen in your desktop's privacy settings, then reopen the app."),
                           11.5, QFont::Normal, Theme::secondary(this), this);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    // Left out where the desktop has no privacy settings to open.
    if (canOpen(actions(), Workspace::privacySettingsAddress)) {
        auto* open = makeSmallButton(QStringLiteral("Open Privacy Settings"), this);
        open->setObjectName("openSettings");
        connect(open, &QPushButton::clicked, this, [this] { perform(actions().requestScreenPermission); });
        buttons->addWidget(open);
    }
    // Added in every case, so the row has at least this button when the settings cannot be opened.
    auto* reopen = makeSmallButton(QStringLiteral("Reopen Miravellon"), this);
    reopen->setObjectName("reopen");
    connect(reopen, &QPushButton::clicked, this, [this] { perform(actions().relaunch); });
    buttons->addWidget(reopen);
    // Takes up the spare width and keeps the buttons together on the left.
    buttons->addStretch(1);
    column->addLayout(buttons);
    setBackground(tint(Theme::orange(), 0.1), 10);
    follow({&AppModel::screenPermissionChanged});
    refresh();
}

// The value is inverted here: the model holds whether the permission is granted, the banner shows
// while it is not.
void PermissionBanner::refresh() { setVisible(!model().screenPermission()); }

AudioPermissionBanner::AudioPermissionBanner(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent) {
    auto* column = new QVBoxLayout(this);
    // Compact mode affects only this margin and the explanation below; the heading, the button and
    // its action are the same in both forms.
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
    auto* open = makeSmallButton(QStringLiteral("Allow Sound Recording"), this);
    open->setObjectName("openSettings");
    connect(open, &QPushButton::clicked, this, [this] { perform(actions().allowSystemAudio); });
    // The alignment keeps the button at its own width instead of stretching it across the column.
    column->addWidget(open, 0, Qt::AlignLeft);
    setBackground(tint(Theme::accent(), 0.1), 10);
    follow({&AppModel::audioPermissionNeededChanged});
    refresh();
}

// Depends on the model's flag alone, so a click that does not lead to the permission leaves the
// banner in place.
void AudioPermissionBanner::refresh() { setVisible(model().audioPermissionNeeded()); }

}  // namespace mira
