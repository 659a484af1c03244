/*
 * Builds the controls for choosing what to cast: a row of mode buttons, a set-up page for each
 * mode, the window list and a one-line AirPlay hint. One static table of modes drives both the
 * buttons and the pages, so the two share their order and keys. Clicks and picks only call the
 * model; what the widgets show comes back through the followed change signals, which run
 * refresh(). Each constructor creates its widgets first, then calls follow() and last refresh(),
 * because refresh() works on those widgets.
 */
#include "UI/ModePicker.h"

#include <QHBoxLayout>

#include "Platform/Workspace.h"

namespace mira {

namespace {
void openDisplaySettings(const ViewActions& actions) {
    perform(actions.openAddress, std::string(Workspace::displaySettingsAddress));
}

// Stands in for a list the program cannot see: the desktop's own chooser asks as the cast starts.
QWidget* desktopChoiceNote(const QString& what, QWidget* parent) {
    // The note replaces the combo box on desktops that ask for the source themselves. With
    // "window" as the argument it reads "Your desktop asks which window to share when you start
    // casting." The icon is aligned to the top so that it stays beside the first line when the
    // text wraps.
    auto* note = new QWidget(parent);
    note->setObjectName("desktopChoice");
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView("info.circle", 14, Theme::accent(), note), 0, Qt::AlignTop);
    auto* text = makeLabel(QStringLiteral("Your desktop asks which %1 to share when you start casting.").arg(what),
                           11.5, QFont::Normal, Theme::secondary(parent), note);
    text->setObjectName("text");
    text->setWordWrap(true);
    row->addWidget(text, 1);
    return note;
}
}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. ModeDetail walks the same table to name and lay out its pages, so a new entry here
// also needs a page there.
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
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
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
        // The mode is copied into the lambda, which outlives the loop variable. The click changes
        // nothing on the button itself; the new look comes from refresh() once modeChanged
        // arrives.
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
        // The selected mode keeps its white text on the accent fill even during a cast, so the row
        // still tells which mode is running. Only the other modes fade when the phase is not idle.
        const bool selected = model().mode() == info.mode;
        // The modes that cannot be chosen now look it.
        const QColor foreground = selected ? Theme::white() : idle ? Theme::primary(this) : Theme::tertiary(this);
        buttons_[info.mode]->setFill(selected ? Theme::Fill::accentGradient()
                                              : Theme::Fill::of(Theme::primary(this, 0.06)));
        parts_[info.mode].symbol->setSymbol(info.symbol, foreground);
        Theme::style(parts_[info.mode].name, compact_ ? 10.5 : 11.5, QFont::DemiBold, foreground);
    }
    // Disabling the whole row blocks clicks on its buttons, so the mode cannot be switched from
    // here until the phase is idle again.
    setEnabled(idle);
}

WindowPicker::WindowPicker(ViewContext& context, bool, QWidget* parent) : ModelView(context, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    picker_ = new QComboBox(this);
    picker_->setAccessibleName(QStringLiteral("Window"));
    picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The activated signal comes only from a choice by the user, so the clear() and
    // setCurrentIndex() in refresh() do not write back to the model. The "No windows found" row
    // carries no data; its invalid QVariant turns into an empty selection instead of window id 0.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        QVariant id = picker_->itemData(index);
        model().setSelectedWindow(id.isValid() ? std::optional<uint32_t>(id.toUInt()) : std::nullopt);
    });
    refresh_ = new TileButton(new QHBoxLayout, 4, this);
    refresh_->layout()->setContentsMargins(3, 3, 3, 3);
    refresh_->layout()->addWidget(new SymbolView("arrow.clockwise", 14, Theme::primary(this), refresh_));
    refresh_->passPointerThrough();
    refresh_->setToolTip(QStringLiteral("Refresh window list"));
    connect(refresh_, &QAbstractButton::clicked, this, [this] { model().refreshWindows(); });
    row->addWidget(picker_, 1);
    row->addWidget(refresh_);
    // The combo box and button still exist when hidden, so refresh() can go on filling them
    // without a special case. It never changes their own visibility, so they stay hidden behind
    // the note.
    if (model().desktopPicksSource()) {
        picker_->hide();
        refresh_->hide();
        row->insertWidget(0, desktopChoiceNote(QStringLiteral("window"), this), 1);
    }
    follow({&AppModel::windowsChanged, &AppModel::selectedWindowChanged, &AppModel::phaseChanged});
    refresh();
}

// An app whose window title equals its name is listed once, as "Calculator"; otherwise the row
// reads "Editor: notes.txt".
QString WindowPicker::rowText(const WindowInfo& window) {
    if (window.title == window.appName) return QString::fromStdString(window.appName);
    return QString::fromStdString(window.appName + ": " + window.title);
}

void WindowPicker::refresh() {
    const auto& windows = model().windows();
    // The list is rebuilt from scratch, which also loses the current row, so the selection has to
    // be set again below.
    picker_->clear();
    if (windows.empty()) picker_->addItem(QStringLiteral("No windows found"));
    for (const auto& w : windows) picker_->addItem(rowText(w), QVariant::fromValue(uint(w.id)));
    const auto& chosen = model().selectedWindow();
    // With windows 7 and 9 listed and 9 chosen, findData() gives row 1. A chosen window that has
    // left the list gives -1, a blank box. With nothing chosen, an empty list shows its "No
    // windows found" row, and a filled one stays blank so that no window looks picked. Both the
    // stored and the searched id are uint, which keeps the comparison like for like.
    picker_->setCurrentIndex(chosen ? picker_->findData(QVariant::fromValue(uint(*chosen)))
                                    : (windows.empty() ? 0 : -1));
    setEnabled(model().phase() == AppModel::Phase::idle);
}

void WindowPicker::showEvent(QShowEvent* e) {
    ModelView::showEvent(e);
    // The list is read again each time the picker comes on screen.
    model().refreshWindows();
}

ModeDetail::ModeDetail(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent), compact_(compact) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    pages_[CastMode::mirror] = mirrorPage();
    pages_[CastMode::window] = new WindowPicker(context, compact, this);
    pages_[CastMode::extend] = extendPage();
    pages_[CastMode::media] = mediaPage();
    // Each mode in the table must have its page by now: operator[] would insert a null pointer for
    // a missing one, and the next call would go through it.
    for (const auto& info : modeTable()) {
        pages_[info.mode]->setObjectName(info.name);
        box->addWidget(pages_[info.mode]);
    }
    follow({&AppModel::modeChanged, &AppModel::displaysChanged, &AppModel::selectedDisplayChanged,
            &AppModel::phaseChanged});
    // Playback changes have their own connection because the full refresh() clears and refills the
    // display list, which they do not affect.
    connect(&model(), &AppModel::nowPlayingChanged, this, [this] { refreshMedia(); });
    refresh();
}

QWidget* ModeDetail::mirrorPage() {
    auto* page = new QWidget(this);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(makeLabel(QStringLiteral("Screen"), 12, QFont::Normal, Theme::primary(this), page));
    displays_ = new QComboBox(page);
    displays_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // As with the window list, only a choice by the user reaches the model, not the refilling in
    // refresh().
    connect(displays_, &QComboBox::activated, this,
            [this](int index) { model().setSelectedDisplay(displays_->itemData(index).toUInt()); });
    row->addWidget(displays_, 1);
    if (model().desktopPicksSource()) {
        // This must run before the note is added, or the note would be hidden too. It also relies
        // on each item in the row being a widget; a stretch or nested layout would return null
        // from widget().
        for (int i = 0; i < row->count(); ++i) row->itemAt(i)->widget()->hide();
        row->addWidget(desktopChoiceNote(QStringLiteral("screen"), page), 1);
    }
    return page;
}

QWidget* ModeDetail::extendPage() {
    auto* page = new QWidget(this);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView("info.circle", 14, Theme::accent(), page), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* note = makeLabel(QStringLiteral("The TV becomes a second display. Drag windows onto it. Windows move back "
                                          "when you stop."),
                           11.5, QFont::Normal, Theme::secondary(this), page);
    note->setWordWrap(true);
    texts->addWidget(note);
    // The compact layout leaves the link out, as does a set-up where the settings address cannot
    // be opened.
    if (!compact_ && canOpen(actions(), Workspace::displaySettingsAddress)) {
        auto* arrange = new LinkButton(QStringLiteral("Arrange Displays\u2026"), 11.5, page);
        arrange->setObjectName("arrangeDisplays");
        connect(arrange, &QAbstractButton::clicked, this, [this] { openDisplaySettings(actions()); });
        texts->addWidget(arrange, 0, Qt::AlignLeft);  // else the link's width holds the note to it
    }
    row->addLayout(texts, 1);
    return page;
}

QWidget* ModeDetail::mediaPage() {
    auto* page = new QWidget(this);
    auto* box = new QVBoxLayout(page);
    box->setContentsMargins(0, 0, 0, 0);
    // Both views come from factories in the context that may be unset. A missing one leaves its
    // pointer null, and the loop below and refreshMedia() skip it.
    if (context().makeMediaDropZone) dropZone_ = context().makeMediaDropZone(context(), compact_, page);
    if (context().makeNowPlayingCard) nowPlaying_ = context().makeNowPlayingCard(context(), compact_, page);
    for (auto* view : {dropZone_, nowPlaying_})
        if (view) box->addWidget(view);
    return page;
}

// Shows the card while something plays and the drop zone otherwise, so the two never share the
// page.
void ModeDetail::refreshMedia() {
    const bool playing = model().nowPlaying().has_value();
    if (nowPlaying_) nowPlaying_->setVisible(playing);
    if (dropZone_) dropZone_->setVisible(!playing);
}

void ModeDetail::refresh() {
    for (auto& [mode, page] : pages_) page->setVisible(mode == model().mode());
    const auto& displays = model().displays();
    // The mirror page is worth showing only if there is something to say or choose: the desktop's
    // note, or at least two displays in the full layout. With a single display it stays hidden
    // even in mirror mode, so this line's result overrides the visibility set by the loop above.
    const bool choice = model().desktopPicksSource() || (displays.size() >= 2 && !compact_);
    pages_[CastMode::mirror]->setVisible(model().mode() == CastMode::mirror && choice);
    displays_->clear();
    for (const auto& d : displays) displays_->addItem(QString::fromStdString(d.name), QVariant::fromValue(uint(d.id)));
    // A selected display that is no longer listed gives -1, which leaves the box blank rather than
    // naming a wrong display.
    displays_->setCurrentIndex(displays_->findData(QVariant::fromValue(uint(model().selectedDisplay()))));
    displays_->setEnabled(model().phase() == AppModel::Phase::idle);
    refreshMedia();
}

AirPlayHint::AirPlayHint(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView("airplayvideo", 13, Theme::secondary(this), this));
    text_ = makeLineLabel({}, 11, QFont::Normal, Theme::secondary(this), this);
    text_->setObjectName("text");
    // The desktop has no screen mirroring of its own to offer for these receivers.
    row->addWidget(text_);
    row->addStretch(1);
    follow({&AppModel::airPlayDevicesChanged});
    refresh();
}

// One name gives "Bedroom uses AirPlay."; three names give "3 AirPlay TVs found." An empty list
// would read "0 AirPlay TVs found.", so refresh() does not call this for one.
QString AirPlayHint::text(const std::vector<std::string>& names) {
    if (names.size() == 1) return QString::fromStdString(names.front()) + QStringLiteral(" uses AirPlay.");
    return QString::number(names.size()) + QStringLiteral(" AirPlay TVs found.");
}

void AirPlayHint::refresh() {
    const auto& names = model().airPlayDevices();
    setVisible(!names.empty());
    text_->setText(names.empty() ? QString() : text(names));
}

}  // namespace mira
