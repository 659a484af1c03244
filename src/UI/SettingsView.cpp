/*
 * Builds the settings as four pages in a stack under a tab bar, and keeps their controls in line
 * with the model. User input goes from a control's handler to the model or to one of the context's
 * actions; refresh carries values the other way, from the model into the controls. The page
 * builders store the control pointers that refresh uses, so all four must run before the first
 * refresh. fitTab then sizes the window to the shown page, and runs again at each change of tab.
 */
#include "UI/SettingsView.h"

#include <QHBoxLayout>
#include <algorithm>

#include "Support/Product.h"
#include "Support/Updater.h"
#include "UI/Access.h"
#include "UI/AppIconView.h"
#include "UI/Card.h"
#include "UI/LinkButton.h"
#include "UI/SectionLabel.h"
#include "UI/SymbolLabel.h"
#include "UI/Symbols.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

namespace {

// Both the fixed width of the view and the width at which fitTab measures wrapped text; the two
// have to agree or the page heights come out wrong.
constexpr int kWidth = 500;
// The height each tab asks for, in tab order.
constexpr int kHeights[] = {420, 330, 330, 330};
// In Mbps, as the row texts say. Use whole numbers: the text is cut to an integer, so 7.5 would
// read "7 Mbps" while the row's data stayed 7.5.
const double kBitrates[] = {6, 10, 15, 20};

// A grouped section: its rows in a card.
struct Section {
    // Kept so that a caller can hide the whole section, as refresh does with the display section.
    Card* card;
    // The layout inside the card, to which the caller adds its rows from top to bottom.
    QVBoxLayout* rows;
};

// Adds the card to the page at once, so sections appear in the order of the calls, even while
// their rows are still missing.
Section section(QWidget* parent, QVBoxLayout* page) {
    auto* content = new QWidget(parent);
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    auto* card = new Card(10, content, parent);
    page->addWidget(card);
    return {card, rows};
}

// The margins set here are part of the page layout's minimum size, so they count in the height
// that fitTab computes.
QVBoxLayout* pageLayout(QWidget* page) {
    auto* box = new QVBoxLayout(page);
    box->setContentsMargins(20, 16, 20, 16);
    box->setSpacing(10);
    return box;
}

// Callers connect to clicked, which a user's action emits and setChecked does not. That lets
// refresh set the box without writing the value back to the model.
QCheckBox* toggle(const QString& title, QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    box->setFont(Theme::font(13));
    Access::makeKeyboardButton(box, title);
    return box;
}

// Wrapping makes the label's height depend on its width, which is why fitTab asks the page layout
// for its height at a given width.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = makeLabel(text, 11, QFont::Normal, Theme::secondary(parent), parent);
    label->setWordWrap(true);
    return label;
}

// A labelled row: the title at the leading edge, the control at the trailing edge.
QWidget* labelled(const QString& title, QWidget* control, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = makeLabel(title, 13, QFont::Normal, Theme::primary(parent), row);
    label->setBuddy(control);
    // The control arrives with another parent, usually the page, and moves into the row here. Its
    // accessible name becomes the row's title, replacing a name set earlier.
    control->setParent(row);
    control->setAccessibleName(title);
    line->addWidget(label);
    line->addStretch(1);
    line->addWidget(control);
    return row;
}

// The box starts empty and is filled later, so its width follows its contents instead of being
// fixed at the first showing.
QComboBox* picker(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setFont(Theme::font(13));
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return box;
}

LinkButton* link(const QString& title, const std::string& address, const ViewActions& actions, QWidget* parent) {
    auto* button = new LinkButton(title, 13, parent);
    Access::makeKeyboardButton(button, title);
    button->setToolTip(QString::fromStdString(address));
    // The address is copied, but actions is held by reference and read at the click, so that
    // object must outlive the parent. The parent is also the connection's context: once it is
    // destroyed, the handler no longer runs.
    QObject::connect(button, &QAbstractButton::clicked, parent, [&actions, address] { perform(actions.openAddress, address); });
    return button;
}

}  // namespace

SettingsView::SettingsView(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    setWindowTitle(title());
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    // A tab bar over a stack, not a tab widget: each tab sets its own height, and a tab widget
    // is always as tall as its tallest page.
    tabs_ = new QTabBar(this);
    tabs_->setDocumentMode(true);
    tabs_->setExpanding(false);
    tabs_->setDrawBase(true);
    pages_ = new QStackedWidget(this);
    static const char* symbols[] = {"gearshape", "tv", "speaker.wave.2", "info.circle"};
    // The list runs the builders from left to right. Their order must match the symbols above,
    // kHeights, and the page numbers 1 and 2 that refresh uses for Video and Audio.
    QWidget* made[] = {general(), video(), audio(), about()};
    for (int i = 0; i < 4; ++i) {
        // The page's object name doubles as the visible tab text, so renaming the object renames
        // the tab.
        tabs_->addTab(made[i]->objectName());
        QPixmap icon = Symbols::pixmap(symbols[i], Theme::primary(this), 16, 2.0);
        // A symbol without a picture leaves a tab with text only.
        if (!icon.isNull()) tabs_->setTabIcon(i, QIcon(icon));
        pages_->addWidget(made[i]);
    }
    tabs_->setAccessibleName(QStringLiteral("Settings"));
    box->addWidget(tabs_, 0, Qt::AlignHCenter);
    box->addWidget(pages_, 1);
    setFixedWidth(kWidth);
    // Connected after the tabs are added, because a tab bar already reports a current tab when it
    // gets its first one, before the other pages exist. The first page is therefore fitted by hand
    // at the end of the constructor.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        pages_->setCurrentIndex(index);
        fitTab(index);
    });
    follow({&AppModel::launchAtLoginChanged, &AppModel::shareDiagnosticsChanged, &AppModel::displaysChanged,
            &AppModel::selectedDisplayChanged, &AppModel::privacyModeChanged, &AppModel::screenPermissionChanged,
            &AppModel::phaseChanged, &AppModel::qualityIDChanged, &AppModel::bitrateChanged, &AppModel::latencyChanged,
            &AppModel::sendAudioChanged, &AppModel::silentMacChanged});
    // Must come before fitTab: refresh hides rows and sets the latency text, and both change the
    // heights that fitTab measures.
    refresh();
    fitTab(0);
}

// Builds the first tab. Its controls stay usable in every phase, unlike those of Video and Audio,
// which refresh disables outside idle.
QWidget* SettingsView::general() {
    auto* page = new QWidget(this);
    page->setObjectName("General");
    auto* box = pageLayout(page);

    auto first = section(page, box);
    launchAtLogin_ = toggle(QStringLiteral("Open Miravellon when I log in"), page);
    launchAtLogin_->setObjectName("launchAtLogin");
    // The box follows whatever the login item became, not the click.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        model().setLaunchAtLogin(on);
        refresh();
    });
    first.rows->addWidget(launchAtLogin_);

    auto stats = section(page, box);
    shareDiagnostics_ = toggle(QStringLiteral("Share anonymous statistics"), page);
    shareDiagnostics_->setObjectName("shareDiagnostics");
    connect(shareDiagnostics_, &QCheckBox::clicked, this, [this](bool on) { model().setShareDiagnostics(on); });
    stats.rows->addWidget(shareDiagnostics_);
    auto* reportRow = new QHBoxLayout;
    sendReport_ = new QPushButton(QStringLiteral("Send a Problem Report\u2026"), page);
    sendReport_->setObjectName("sendReport");
    Access::makeKeyboardButton(sendReport_, sendReport_->text());
    // The action is looked up at the click, not when the page is built, so one that is set later
    // still takes effect.
    connect(sendReport_, &QPushButton::clicked, this, [this] { perform(actions().sendReport); });
    reportRow->addWidget(sendReport_);
    reportRow->addStretch(1);
    reportRow->addWidget(link(QStringLiteral("Privacy Policy"), Product::privacyURL(), actions(), page));
    stats.rows->addLayout(reportRow);
    stats.rows->addWidget(caption(QStringLiteral("Statistics tell us which TVs and computers work and where casting "
                                                 "fails, so we can fix it: TV model, computer model, and whether a cast "
                                                 "worked. Never file names, what's on your screen, or your network "
                                                 "details."),
                                  page));

    display_ = picker(page);
    display_->setObjectName("display");
    // Each row's data is the display's id as an unsigned number, written by refresh. The id is
    // what reaches the model, so the order of the rows does not matter.
    connect(display_, &QComboBox::activated, this,
            [this](int index) { model().setSelectedDisplay(display_->itemData(index).toUInt()); });
    auto screens = section(page, box);
    screens.rows->addWidget(labelled(QStringLiteral("Screen to cast"), display_, page));
    // The card is remembered rather than the row, so that hiding it leaves no empty section
    // behind.
    displayRow_ = screens.card;

    auto privacy = section(page, box);
    privacyMode_ = toggle(QStringLiteral("Privacy Mode: hide notification pop-ups from the TV"), page);
    privacyMode_->setObjectName("privacyMode");
    connect(privacyMode_, &QCheckBox::clicked, this, [this](bool on) { model().setPrivacyMode(on); });
    privacy.rows->addWidget(privacyMode_);
    privacy.rows->addWidget(caption(QStringLiteral("Miravellon's own windows are always hidden from the TV."), page));

    auto screen = section(page, box);
    // Wraps the button and the "Allowed" mark into one widget, because labelled takes a single
    // control. refresh shows exactly one of the two, depending on the permission.
    auto* access = new QWidget(page);
    auto* accessLine = new QHBoxLayout(access);
    accessLine->setContentsMargins(0, 0, 0, 0);
    allowScreen_ = new QPushButton(QStringLiteral("Allow\u2026"), access);
    allowScreen_->setObjectName("allowScreen");
    // The visible text is only "Allow…", which says too little when read aloud without the row's
    // title.
    Access::makeKeyboardButton(allowScreen_, QStringLiteral("Allow screen recording"));
    connect(allowScreen_, &QPushButton::clicked, this, [this] { perform(actions().requestScreenPermission); });
    screenAllowed_ = new SymbolLabel("checkmark.circle.fill", QStringLiteral("Allowed"), 13, QFont::Normal,
                                     Theme::green(), false, access);
    screenAllowed_->setObjectName("screenAllowed");
    accessLine->addWidget(allowScreen_);
    accessLine->addWidget(screenAllowed_);
    auto* accessRow = labelled(QStringLiteral("Screen Recording"), access, page);
    access->setAccessibleName(QStringLiteral("Screen Recording"));
    screen.rows->addWidget(accessRow);
    auto* guideRow = new QHBoxLayout;
    showGuide_ = new QPushButton(QStringLiteral("Show Welcome Guide"), page);
    showGuide_->setObjectName("showGuide");
    Access::makeKeyboardButton(showGuide_, showGuide_->text());
    connect(showGuide_, &QPushButton::clicked, this, [this] { model().setShowOnboarding(true); });
    guideRow->addWidget(showGuide_);
    guideRow->addStretch(1);
    screen.rows->addLayout(guideRow);

    // Updates: this program has no update framework on Linux, so only the explanation shows.
    auto* updatesTitle = new SectionLabel(QStringLiteral("Updates"), page);
    box->addWidget(updatesTitle);
    auto updates = section(page, box);
    if (!Updater::shared().isConfigured()) {
        auto* text = caption(QStringLiteral("Miravellon is updated through your system's software updates."), page);
        text->setObjectName("updatesNote");
        updates.rows->addWidget(text);
    }
    // Takes up spare height below the sections; without it the cards would be spread or stretched
    // over the page.
    box->addStretch(1);
    return page;
}

// Builds the second tab. The pickers for quality and latency store preset ids and the bitrate
// picker stores the rate itself; refresh finds the current row by these values, not by position.
QWidget* SettingsView::video() {
    auto* page = new QWidget(this);
    page->setObjectName("Video");
    auto* box = pageLayout(page);
    auto rows = section(page, box);

    quality_ = picker(page);
    quality_->setObjectName("quality");
    // The id is stored as qlonglong, the same type refresh passes to findData. Keep the two alike
    // when changing either.
    for (const auto& preset : AppModel::qualities())
        quality_->addItem(QString::fromStdString(preset.title + ": " + preset.detail), qlonglong(preset.id));
    connect(quality_, &QComboBox::activated, this, [this](int index) {
        const auto id = quality_->itemData(index).toLongLong();
        // The row holds only the id, while the model wants the whole preset, so it is looked up
        // again. An id that matches no preset changes nothing.
        for (const auto& preset : AppModel::qualities())
            if (preset.id == id) model().selectQuality(preset);
    });
    rows.rows->addWidget(labelled(QStringLiteral("Quality"), quality_, page));

    bitrate_ = picker(page);
    bitrate_->setObjectName("bitrate");
    for (double rate : kBitrates) bitrate_->addItem(QString::number(qlonglong(rate)) + QStringLiteral(" Mbps"), rate);
    connect(bitrate_, &QComboBox::activated, this,
            [this](int index) { model().setBitrate(bitrate_->itemData(index).toDouble()); });
    rows.rows->addWidget(labelled(QStringLiteral("Maximum bitrate"), bitrate_, page));

    latency_ = picker(page);
    latency_->setObjectName("latency");
    // The preset's id is also its delay in the text: an id of 400 gives the title followed by
    // "(400 ms)".
    for (const auto& preset : AppModel::latencies())
        latency_->addItem(QString::fromStdString(preset.title) + QStringLiteral(" (") + QString::number(preset.id) +
                              QStringLiteral(" ms)"),
                          qlonglong(preset.id));
    connect(latency_, &QComboBox::activated, this, [this](int index) {
        const auto id = latency_->itemData(index).toLongLong();
        for (const auto& preset : AppModel::latencies())
            if (preset.id == id) model().setLatency(id);
    });
    rows.rows->addWidget(labelled(QStringLiteral("Latency"), latency_, page));
    // Created empty; refresh fills it with the detail of the chosen latency and hides it when
    // there is none.
    latencyDetail_ = caption({}, page);
    latencyDetail_->setObjectName("latencyDetail");
    rows.rows->addWidget(latencyDetail_);

    auto note = section(page, box);
    note.rows->addWidget(caption(QStringLiteral("Higher bitrates look sharper but need a strong Wi-Fi connection. If the "
                                                "picture stutters, lower the bitrate or choose Smooth latency."),
                                 page));
    box->addStretch(1);
    return page;
}

// Builds the third tab. The second box depends on the first: refresh disables it while computer
// sound is not sent.
QWidget* SettingsView::audio() {
    auto* page = new QWidget(this);
    page->setObjectName("Audio");
    auto* box = pageLayout(page);
    auto rows = section(page, box);
    sendAudio_ = toggle(QStringLiteral("Play computer sound on the TV"), page);
    sendAudio_->setObjectName("sendAudio");
    connect(sendAudio_, &QCheckBox::clicked, this, [this](bool on) { model().setSendAudio(on); });
    silent_ = toggle(QStringLiteral("Silent Computer: mute the computer's speakers while casting"), page);
    silent_->setObjectName("silentComputer");
    connect(silent_, &QCheckBox::clicked, this, [this](bool on) { model().setSilentMac(on); });
    rows.rows->addWidget(sendAudio_);
    rows.rows->addWidget(silent_);
    auto note = section(page, box);
    note.rows->addWidget(caption(QStringLiteral("Miravellon captures all sound your computer plays, from any app, "
                                                "without extra drivers. With Silent Computer on, sound plays only on "
                                                "the TV, so you never hear it twice. The computer's volume returns to "
                                                "normal when casting stops."),
                                 page));
    box->addStretch(1);
    return page;
}

// Builds the last tab with its own wider margins and no cards. Nothing here follows the model, so
// refresh leaves this page alone.
QWidget* SettingsView::about() {
    auto* page = new QWidget(this);
    page->setObjectName("About");
    auto* box = new QVBoxLayout(page);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(10);
    box->addWidget(new AppIconView(80, page), 0, Qt::AlignHCenter);
    auto* name = makeLabel(QStringLiteral("Miravellon"), 20, QFont::Bold, Theme::primary(page), page);
    box->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = makeLabel(QStringLiteral("Version ") + QString::fromStdString(Product::version()) +
                                           QStringLiteral(" (") + QString::fromStdString(Product::build()) +
                                           QStringLiteral(")"),
                                       13, QFont::Normal, Theme::secondary(page), page);
    version->setObjectName("version");
    // Lets the user select the version with the mouse and copy it.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(version, 0, Qt::AlignHCenter);
    box->addWidget(makeLabel(QStringLiteral("Mirror your computer to Google TV and Chromecast-enabled TVs."), 12,
                                      QFont::Normal, Theme::secondary(page), page),
                   0, Qt::AlignHCenter);
    box->addSpacing(4);
    auto* links = new QHBoxLayout;
    links->setSpacing(16);
    links->addStretch(1);
    links->addWidget(link(QStringLiteral("Website"), Product::websiteURL(), actions(), page));
    links->addWidget(link(QStringLiteral("Support"), Product::supportURL(), actions(), page));
    links->addWidget(link(QStringLiteral("Privacy Policy"), Product::privacyURL(), actions(), page));
    links->addWidget(link(QStringLiteral("Terms of Use"), Product::termsURL(), actions(), page));
    links->addStretch(1);
    box->addLayout(links);
    box->addSpacing(8);
    auto* legal = makeLabel(QStringLiteral("Google TV and Chromecast are trademarks of Google LLC. Miravellon is "
                                                    "not affiliated with or endorsed by Google."),
                                     10, QFont::Normal, Theme::tertiary(page), page);
    legal->setWordWrap(true);
    legal->setAlignment(Qt::AlignHCenter);
    box->addWidget(legal);
    box->addStretch(1);
    return page;
}

// Makes the stack as tall as the page at index and no taller. A stack normally takes the largest
// size among its pages; an Ignored vertical policy takes the hidden ones out of that reckoning.
void SettingsView::fitTab(int index) {
    // Each tab sets its own height: only the shown one counts for the window's size.
    for (int i = 0; i < pages_->count(); ++i) {
        QWidget* page = pages_->widget(i);
        page->setSizePolicy(QSizePolicy::Preferred, i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        // An explicit minimum counts even under the Ignored policy, so the one left from an
        // earlier visit has to go. It would also distort the new measurement of the shown page.
        page->setMinimumHeight(0);
        // The largest of three heights wins. The Video tab asks for 330: if its wrapped text needs
        // 360 at a width of 500, the page gets 360, and if it needs only 300, it keeps 330.
        if (i == index)
            page->setMinimumHeight(std::max({kHeights[i], page->layout()->minimumSize().height(),
                                             page->layout()->totalHeightForWidth(kWidth)}));
    }
    pages_->updateGeometry();
    // Applies the new page sizes now; otherwise minimumSizeHint below could still answer for the
    // previous tab.
    layout()->activate();
    // Inside another widget the parent's layout decides the size, so only a top-level window is
    // resized. This also shrinks the window when the new tab is shorter.
    if (isWindow()) resize(kWidth, minimumSizeHint().height());
}

// Copies the model's state into every control that shows it. It can run at any time after the
// pages are built, since nothing in it writes to the model.
void SettingsView::refresh() {
    const auto& m = model();
    const bool idle = m.phase() == AppModel::Phase::idle;
    launchAtLogin_->setChecked(m.launchAtLogin());
    shareDiagnostics_->setChecked(m.shareDiagnostics());

    // With fewer than two displays there is nothing to choose, so the whole section goes.
    displayRow_->setVisible(m.displays().size() >= 2);
    {
        // Emptying and refilling the box moves its current index, and the blocker keeps that
        // silent. The search uses the same unsigned type as the row data; a selected display that
        // is no longer listed gives -1, which leaves no row chosen.
        QSignalBlocker quiet(display_);
        display_->clear();
        for (const auto& d : m.displays()) display_->addItem(QString::fromStdString(d.name), QVariant::fromValue(uint(d.id)));
        display_->setCurrentIndex(display_->findData(QVariant::fromValue(uint(m.selectedDisplay()))));
    }
    privacyMode_->setChecked(m.privacyMode());
    allowScreen_->setVisible(!m.screenPermission());
    screenAllowed_->setVisible(m.screenPermission());

    // Pages 1 and 2 are Video and Audio. Disabling a page disables all its controls, so these
    // settings cannot be changed outside the idle phase.
    pages_->widget(1)->setEnabled(idle);
    pages_->widget(2)->setEnabled(idle);
    {
        QSignalBlocker q1(quality_), q2(bitrate_), q3(latency_);
        quality_->setCurrentIndex(quality_->findData(qlonglong(m.qualityID())));
        // A stored value that is none of the rows leaves none chosen.
        int rate = -1;
        // Compares as doubles against each row's data: 15 finds row 2, while 12 matches none and
        // the index stays -1.
        for (int i = 0; i < bitrate_->count(); ++i)
            if (bitrate_->itemData(i).toDouble() == m.bitrate()) rate = i;
        bitrate_->setCurrentIndex(rate);
        latency_->setCurrentIndex(latency_->findData(qlonglong(m.latency())));
    }
    QString detail;
    for (const auto& preset : AppModel::latencies())
        if (preset.id == m.latency()) {
            detail = QString::fromStdString(preset.detail);
            break;
        }
    latencyDetail_->setText(detail);
    // Hidden when empty, so that a latency outside the presets leaves no blank line.
    latencyDetail_->setVisible(!detail.isEmpty());
    sendAudio_->setChecked(m.sendAudio());
    silent_->setChecked(m.silentMac());
    // Only the enabled state follows the sound setting; the tick stays as the model has it, so the
    // choice is still there when sound is turned on again.
    silent_->setEnabled(m.sendAudio());
}

}  // namespace mira
