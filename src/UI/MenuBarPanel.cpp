/*
 * Lays out the tray panel as one fixed-width column of views that share a context and its model.
 * The constructor builds the widgets once; after that refresh() only shows, hides, enables or
 * relabels them from the model's current values. Input goes the other way: the latency menu writes
 * to the model, while the permission warning and the footer run callbacks set by the owner. Those
 * are looked up at the click, so they can be assigned after construction.
 */
#include "UI/MenuBarPanel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "UI/AudioPermissionBanner.h"
#include "UI/CastButton.h"
#include "UI/DeviceList.h"
#include "UI/ErrorBanner.h"
#include "UI/Layouts.h"
#include "UI/LockedNote.h"
#include "UI/ModeDetail.h"
#include "UI/ModePicker.h"
#include "UI/OptionToggle.h"
#include "UI/ProductHeader.h"
#include "UI/QualityPicker.h"
#include "UI/SectionLabel.h"
#include "UI/StatsStrip.h"
#include "UI/SymbolView.h"
#include "UI/Symbols.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

namespace {

// A footer item: symbol and title in the secondary colour on a faint rounded background.
class FooterButton : public QAbstractButton {
public:
    FooterButton(const std::string& symbol, const QString& title, QWidget* parent) : QAbstractButton(parent) {
        // paintEvent() draws only the background, so the visible title is the child label below;
        // this is the button's own copy of it.
        setText(title);
        setAccessibleName(title);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 5, 8, 5);
        line->setSpacing(4);
        line->addWidget(new SymbolView(symbol, 10.5, Theme::secondary(this), this));
        auto* label = makeLabel(title, 11.5, QFont::Medium, Theme::secondary(this), this);
        // Mouse events pass through the label, so a press on the title lands on the button itself.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(label);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The stronger fill, 0.12 instead of 0.05, is the sole sign of keyboard focus, as no focus
        // frame is drawn.
        Theme::fillRounded(p, QRectF(rect()), 6, Theme::Fill::of(Theme::primary(this, hasFocus() ? 0.12 : 0.05)));
    }
    void keyPressEvent(QKeyEvent* e) override {
        // Return and Enter click at once and go no further; other keys, Space among them, get the
        // base class's handling.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }
};

}  // namespace

// An id that is not in AppModel::latencies() reads as "Balanced", so the button is not left
// without a label.
QString MenuBarPanel::latencyTitle(int64_t latency) {
    for (const auto& row : AppModel::latencies())
        if (row.id == latency) return QString::fromStdString(row.title);
    return "Balanced";
}

// Keeps the order of AppModel::latencies(), one entry per row: the menu in latencyRow() pairs
// entry i with the id of row i. An unknown value leaves every entry unmarked.
std::vector<QString> MenuBarPanel::latencyEntries(int64_t latency) {
    std::vector<QString> entries;
    for (const auto& row : AppModel::latencies())
        entries.push_back(QString::fromStdString(row.title) + (row.id == latency ? QString("  \u2713") : QString()));
    return entries;
}

MenuBarPanel::MenuBarPanel(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    setFixedWidth(panelWidth);
    setAccessibleName("Miravellon panel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    column->addWidget(productHeader(context, {.icon = 32, .title = 14, .spacing = 10, .lineSpacing = 2}, this));

    auto* warning = new QToolButton(this);
    warning->setAutoRaise(true);
    warning->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    warning->setText("Screen Recording permission needed");
    warning->setAccessibleName("Screen Recording permission needed");
    warning->setIcon(QIcon(Symbols::pixmap("lock.shield.fill", Theme::orange(), 12, devicePixelRatioF())));
    warning->setFont(Theme::font(11.5, QFont::Medium));
    QPalette wp = warning->palette();
    wp.setColor(QPalette::ButtonText, Theme::orange());
    warning->setPalette(wp);
    connect(warning, &QToolButton::clicked, this, [this] { perform(openMainWindow); });
    warning_ = warning;
    column->addWidget(warning_, 0, Qt::AlignLeft);

    column->addWidget(new AudioPermissionBanner(context, true, this));
    column->addWidget(new ErrorBanner(context, this));

    auto* tvs = columnStack(6);
    tvs->addWidget(new SectionLabel("Cast to", this));
    tvs->addWidget(new DeviceList(context, true, this));
    column->addLayout(tvs);

    auto* modes = columnStack(6);
    modes->addWidget(new SectionLabel("Mode", this));
    modes->addWidget(new ModePicker(context, true, this));
    // In its compact form the detail leaves out the Arrange Displays link, and also the screen
    // chooser however many displays there are, unless the desktop picks the source itself.
    modes->addWidget(new ModeDetail(context, true, this));
    column->addLayout(modes);

    column->addWidget(new CastButton(context, 38, this));

    stats_ = new QWidget(this);
    auto* statsBox = columnStack(8);
    stats_->setLayout(statsBox);
    statsBox->addWidget(new StatsStrip(context, true, stats_));
    column->addWidget(stats_);

    // The rows that do not apply to media files hang under this one widget, so a single
    // setVisible() in refresh() removes them together with their divider.
    screenRows_ = new QWidget(this);
    auto* screen = columnStack(12);
    screenRows_->setLayout(screen);
    screen->addWidget(hairline(screenRows_));
    auto* quality = columnStack(6);
    quality->addWidget(new SectionLabel("Quality", screenRows_));
    quality->addWidget(new QualityPicker(context, screenRows_));
    screen->addLayout(quality);
    // A container of its own inside screenRows_, because refresh() disables these options outside
    // the idle phase without touching the quality picker or the locked note.
    optionStack_ = new QWidget(screenRows_);
    auto* options = columnStack(9);
    optionStack_->setLayout(options);
    rows_ = OptionRows::make(model(), false, optionStack_);
    options->addWidget(rows_.sound);
    options->addWidget(rows_.silent);
    options->addWidget(rows_.privacy);
    options->addWidget(latencyRow(optionStack_));
    screen->addWidget(optionStack_);
    screen->addWidget(new LockedNote(context, screenRows_));
    column->addWidget(screenRows_);

    column->addWidget(hairline(this));

    auto* footer = new QHBoxLayout;
    footer->setSpacing(4);
    footer->addWidget(footerButton("macwindow", "Open Miravellon", [this] { perform(openMainWindow); }));
    footer->addWidget(footerButton("gearshape", "Settings", [this] { perform(openSettings); }));
    footer->addStretch(1);
    footer->addWidget(footerButton("power", "Quit", [this] { perform(quit); }));
    column->addLayout(footer);

    // Permission, phase, mode and latency are read by refresh() directly; the sound, silent and
    // privacy values belong to the option rows it updates.
    follow({&AppModel::screenPermissionChanged, &AppModel::phaseChanged, &AppModel::modeChanged,
            &AppModel::sendAudioChanged, &AppModel::silentMacChanged, &AppModel::privacyModeChanged,
            &AppModel::latencyChanged});
    // Must stay last: it uses the warning, the containers, the option rows and the latency button
    // created above, and gives them their first state.
    refresh();
}

// Creates latency_, so it has to run before the first refresh(), which sets the button's text. The
// row is placed in the option stack and is therefore locked with it during a cast.
QWidget* MenuBarPanel::latencyRow(QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* frame = new QWidget(row);
    frame->setFixedWidth(22);
    auto* frameBox = new QHBoxLayout(frame);
    frameBox->setContentsMargins(0, 0, 0, 0);
    frameBox->addWidget(new SymbolView("bolt.fill", 13, Theme::accent(), frame), 0, Qt::AlignCenter);
    line->addWidget(frame);
    line->addWidget(makeLabel("Latency", 12.5, QFont::Medium, Theme::primary(row), row));
    line->addStretch(1);
    latency_ = new QToolButton(row);
    latency_->setAutoRaise(true);
    latency_->setPopupMode(QToolButton::InstantPopup);
    latency_->setFont(Theme::font(12));
    latency_->setAccessibleName("Latency");
    latency_->setFocusPolicy(Qt::StrongFocus);
    auto* menu = new QMenu(latency_);
    // Rebuilt on each opening so the check mark follows the stored value.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        // The menu owns the actions of the previous opening and clear() deletes them; without it
        // the entries would pile up.
        menu->clear();
        auto entries = latencyEntries(model().latency());
        for (size_t i = 0; i < entries.size(); ++i) {
            // Copied into the action by value, since the loop is over when the user picks. The
            // action changes only the model; the button's label is taken from there by refresh().
            int64_t id = AppModel::latencies()[i].id;
            menu->addAction(entries[i], this, [this, id] { model().setLatency(id); });
        }
    });
    latency_->setMenu(menu);
    line->addWidget(latency_);
    return row;
}

QAbstractButton* MenuBarPanel::footerButton(const std::string& symbol, const QString& title,
                                             std::function<void()> action) {
    auto* button = new FooterButton(symbol, title, this);
    // The stored action is a small lambda that reads the public callback when it runs. Passing the
    // callback itself would copy it during construction, before the owner has set it.
    connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] { perform(action); });
    return button;
}

void MenuBarPanel::refresh() {
    const AppModel& m = model();
    bool media = m.mode() == CastMode::media;
    bool idle = m.phase() == AppModel::Phase::idle;
    warning_->setVisible(!m.screenPermission());
    // A media cast keeps the strip hidden even in the casting phase.
    stats_->setVisible(!media && m.phase() == AppModel::Phase::casting);
    screenRows_->setVisible(!media);
    optionStack_->setEnabled(idle);
    rows_.refresh(m);
    latency_->setText(latencyTitle(m.latency()));
}

}  // namespace mira
