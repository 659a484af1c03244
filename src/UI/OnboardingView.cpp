/*
 * Shows the first-run guide: a heading, three set-up steps, the buttons and a privacy footer. The
 * constructor builds everything once; after that refresh() updates the first two steps from the
 * model's device list and screen permission. The requests to allow recording, relaunch and open
 * the policy go out through the view actions. The guide ends through finish(), reached by the "Get
 * Started" button or by the Return key, which clicks that button.
 */
#include "UI/OnboardingView.h"

#include <QHBoxLayout>
#include <QKeyEvent>

#include "Platform/Runtime/Defaults.h"
#include "Support/Product.h"
#include "UI/Access.h"
#include "UI/AppIconView.h"
#include "UI/Card.h"
#include "UI/IconTile.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

namespace {
constexpr int kWidth = 460;
}  // namespace

OnboardingView::OnboardingView(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    setWindowTitle(QStringLiteral("Welcome to Miravellon"));
    // The width is fixed because refresh() works out the height the guide needs for exactly this
    // width.
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(20);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(new AppIconView(72, this), 0, Qt::AlignHCenter);
    auto* welcome = makeLabel(QStringLiteral("Welcome to Miravellon"), 22, QFont::Bold, Theme::primary(this), this);
    welcome->setAlignment(Qt::AlignHCenter);
    heading->addWidget(welcome);
    auto* lead = makeLabel(QStringLiteral("Mirror your computer to any Google TV or Chromecast-enabled TV, with "
                                                   "sound and almost no delay."),
                                    13, QFont::Normal, Theme::secondary(this), this);
    lead->setAlignment(Qt::AlignHCenter);
    lead->setWordWrap(true);
    heading->addWidget(lead);
    column->addLayout(heading);

    auto* steps = new QVBoxLayout;
    steps->setSpacing(10);
    // The order matters: refresh() and the connection below reach the steps by index, with 0 for
    // finding the TV and 1 for screen recording.
    steps_.push_back(makeStep("wifi", QStringLiteral("Find your TV"),
                              QStringLiteral("Allow Miravellon to find devices on your local network if your firewall "
                                             "asks."),
                              {}));
    steps_.push_back(makeStep("rectangle.dashed.badge.record", QStringLiteral("Screen Recording"),
                              QStringLiteral("Lets Miravellon show your screen on the TV. Turn it on in your desktop's "
                                             "privacy settings, then reopen Miravellon."),
                              QStringLiteral("Allow\u2026")));
    steps_.push_back(makeStep("speaker.wave.2.fill", QStringLiteral("System Audio"),
                              QStringLiteral("Your system may ask the first time you cast with sound. Allow it so your "
                                             "computer's audio plays on the TV."),
                              {}));
    for (auto& s : steps_) steps->addWidget(new Card(12, s.row, this));
    // Only the step at index 1 was given an action title, so it is the only one whose action
    // button exists.
    connect(steps_[1].action, &QPushButton::clicked, this, [this] { perform(actions().requestScreenPermission); });
    column->addLayout(steps);

    auto* buttons = new QHBoxLayout;
    reopen_ = new QPushButton(QStringLiteral("Reopen Miravellon"), this);
    reopen_->setObjectName("reopen");
    Access::makeKeyboardButton(reopen_, reopen_->text());
    // In a dialog an auto-default button takes over the Return key when focused, which would
    // compete with "Get Started".
    reopen_->setAutoDefault(false);
    connect(reopen_, &QPushButton::clicked, this, [this] { perform(actions().relaunch); });
    getStarted_ = new QPushButton(QStringLiteral("Get Started"), this);
    getStarted_->setObjectName("getStarted");
    getStarted_->setDefault(true);
    getStarted_->setMinimumHeight(30);
    Access::makeKeyboardButton(getStarted_, getStarted_->text());
    connect(getStarted_, &QPushButton::clicked, this, [this] { finish(); });
    buttons->addWidget(reopen_);
    buttons->addStretch(1);
    buttons->addWidget(getStarted_);
    column->addLayout(buttons);

    auto* footer = new QVBoxLayout;
    footer->setSpacing(4);
    auto* stats = makeLabel(QStringLiteral("Miravellon shares anonymous statistics (TV and computer model, "
                                                    "whether casting worked) to help us fix problems. You can turn this "
                                                    "off in Settings."),
                                     10.5, QFont::Normal, Theme::secondary(this), this);
    stats->setAlignment(Qt::AlignHCenter);
    stats->setWordWrap(true);
    footer->addWidget(stats);
    privacy_ = new LinkButton(QStringLiteral("Privacy Policy"), 10.5, this);
    privacy_->setObjectName("privacy");
    Access::makeKeyboardButton(privacy_, privacy_->text());
    connect(privacy_, &QAbstractButton::clicked, this,
            [this] { perform(actions().openAddress, Product::privacyURL()); });
    footer->addWidget(privacy_, 0, Qt::AlignHCenter);
    column->addLayout(footer);

    follow({&AppModel::devicesChanged, &AppModel::screenPermissionChanged});
    refresh();
}

OnboardingView::Step OnboardingView::makeStep(const std::string& icon, const QString& title, const QString& text,
                                              const QString& actionTitle) {
    // Value-initialising the step leaves action null when no title is passed, so callers must know
    // which steps have a button.
    Step s{};
    s.row = new QWidget(this);
    auto* line = new QHBoxLayout(s.row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* tile = new IconTile(32, 8, 14, s.row);
    tile->set(icon, Theme::white(), Theme::Fill::accentGradient());
    line->addWidget(tile, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* top = new QHBoxLayout;
    s.title = makeLabel(title, 13, QFont::DemiBold, Theme::primary(this), s.row);
    top->addWidget(s.title);
    top->addStretch(1);
    s.done = new SymbolLabel("checkmark.circle.fill", {}, 11, QFont::Medium, Theme::green(), false, s.row);
    s.done->text()->setTextFormat(Qt::PlainText);
    // The mark starts hidden and refresh() reveals it for the first two steps. Nothing updates it
    // for the third, System Audio, so that step never shows as done.
    s.done->setVisible(false);
    top->addWidget(s.done);
    if (!actionTitle.isEmpty()) {
        s.action = new QPushButton(actionTitle, s.row);
        s.action->setFont(Theme::font(11));
        // The accessible name joins both texts, "Allow… Screen Recording", because the button's
        // label alone does not say what would be allowed.
        Access::makeKeyboardButton(s.action, actionTitle + QStringLiteral(" ") + title);
        s.action->setAutoDefault(false);
        top->addWidget(s.action);
    }
    texts->addLayout(top);
    s.text = makeLabel(text, 11.5, QFont::Normal, Theme::secondary(this), s.row);
    s.text->setWordWrap(true);
    texts->addWidget(s.text);
    line->addLayout(texts, 1);
    return s;
}

// Gives "1 TV found" for one device and "3 TVs found" for three. Zero gives "0 TVs found", which
// refresh() writes but keeps hidden.
QString OnboardingView::foundText(size_t count) {
    return QString::number(count) + QStringLiteral(" TV") + (count == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" found");
}

void OnboardingView::refresh() {
    const auto& devices = model().devices();
    steps_[0].done->setVisible(!devices.empty());
    steps_[0].done->text()->setText(foundText(devices.size()));
    const bool allowed = model().screenPermission();
    steps_[1].done->text()->setText(QStringLiteral("Allowed"));
    steps_[1].done->setVisible(allowed);
    // The button and the "Allowed" mark take turns in the same place. The reopen button goes along
    // with the former, since it is of use only until the permission is there.
    steps_[1].action->setVisible(!allowed);
    reopen_->setVisible(!allowed);
    // The wrapped texts need their full height at the guide's fixed width, also in a window.
    setMinimumHeight(layout()->totalHeightForWidth(kWidth));
}

// Enter on the number pad carries the keypad modifier, so that one is masked out of the test. Any
// other modifier, as in Ctrl+Return, sends the key on to the base class.
void OnboardingView::keyPressEvent(QKeyEvent* e) {
    // Return anywhere in the guide, outside a button that takes it itself, means "Get Started".
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !(e->modifiers() & ~Qt::KeypadModifier)) {
        // Clicking the button, rather than calling finish(), keeps one path for mouse and keyboard
        // and does nothing if the button is disabled.
        getStarted_->click();
        return;
    }
    ModelView::keyPressEvent(e);
}

// The setting is stored before anyone hears of the end, so code that runs in response already
// finds it set. The callback is optional and runs last, with no member used after it.
void OnboardingView::finish() {
    Defaults::standard().set(SettingsKey::onboarded, true);
    model().setShowOnboarding(false);
    if (onFinished) onFinished();
}

}  // namespace mira
