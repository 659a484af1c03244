/*
 * Shows the controls that belong to the chosen cast mode. A page for each mode is built up front,
 * and refresh() then shows at most one of them and reloads the display list from the model, while
 * a display picked by the user goes straight back to it. Within the media page refreshMedia()
 * swaps the drop zone for the now-playing card. The context's makers of those two views must be
 * set before this widget is constructed.
 */
#include "UI/ModeDetail.h"

#include <QHBoxLayout>

#include "Platform/Desktop/Workspace.h"
#include "UI/DesktopChoiceNote.h"
#include "UI/LinkButton.h"
#include "UI/ModePicker.h"
#include "UI/SymbolView.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"
#include "UI/WindowPicker.h"

namespace mira {

namespace {
void openDisplaySettings(const ViewActions& actions) {
    perform(actions.openAddress, std::string(Workspace::displaySettingsAddress));
}
}  // namespace

ModeDetail::ModeDetail(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent), compact_(compact) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    pages_[CastMode::mirror] = mirrorPage();
    pages_[CastMode::window] = new WindowPicker(context, compact, this);
    pages_[CastMode::extend] = extendPage();
    pages_[CastMode::media] = mediaPage();
    // The table decides the order in the layout. Each mode it lists needs a page assigned above,
    // or the lookup would yield a null pointer here.
    for (const auto& info : modeTable()) {
        pages_[info.mode]->setObjectName(info.name);
        box->addWidget(pages_[info.mode]);
    }
    follow({&AppModel::modeChanged, &AppModel::displaysChanged, &AppModel::selectedDisplayChanged,
            &AppModel::phaseChanged});
    // Connected apart from the others so that a playback change switches the two media views
    // without refilling the display list.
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
    // activated fires only on a user's choice, not when refresh() clears and refills the list, so
    // a refill can't overwrite the model's selection.
    connect(displays_, &QComboBox::activated, this,
            [this](int index) { model().setSelectedDisplay(displays_->itemData(index).toUInt()); });
    row->addWidget(displays_, 1);
    if (model().desktopPicksSource()) {
        // Hides the label and the picker but keeps them alive, as refresh() still fills displays_.
        // The note is added after the loop and so stays visible.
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
    // An unset maker leaves its view out of the page, which is why both pointers are tested before
    // use.
    if (context().makeMediaDropZone) dropZone_ = context().makeMediaDropZone(context(), compact_, page);
    if (context().makeNowPlayingCard) nowPlaying_ = context().makeNowPlayingCard(context(), compact_, page);
    for (auto* view : {dropZone_, nowPlaying_})
        if (view) box->addWidget(view);
    return page;
}

void ModeDetail::refreshMedia() {
    const bool playing = model().nowPlaying().has_value();
    if (nowPlaying_) nowPlaying_->setVisible(playing);
    if (dropZone_) dropZone_->setVisible(!playing);
}

void ModeDetail::refresh() {
    for (auto& [mode, page] : pages_) page->setVisible(mode == model().mode());
    const auto& displays = model().displays();
    const bool choice = model().desktopPicksSource() || (displays.size() >= 2 && !compact_);
    // Overrides the loop above, so it must follow it. With one display there is nothing to choose
    // and the mirror page stays hidden, unless the desktop picks the source and the page carries
    // the note on that.
    pages_[CastMode::mirror]->setVisible(model().mode() == CastMode::mirror && choice);
    displays_->clear();
    for (const auto& d : displays) displays_->addItem(QString::fromStdString(d.name), QVariant::fromValue(uint(d.id)));
    // The ids are stored and looked up as uint so that the variants compare equal. If the selected
    // display is gone, findData() gives -1 and the picker shows no choice.
    displays_->setCurrentIndex(displays_->findData(QVariant::fromValue(uint(model().selectedDisplay()))));
    // The source can be changed only while idle.
    displays_->setEnabled(model().phase() == AppModel::Phase::idle);
    refreshMedia();
}

}  // namespace mira
