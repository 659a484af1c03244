/*
 * Lets the user choose a media file by click or drop, and shows its name, a short description and
 * its playback options. Choices go to the model, and its change signals lead to refresh, which
 * rewrites the widgets from the model. Kept here are the description and the file it was asked
 * for: a new file starts a request whose answer calls refresh again. The refusal check serves
 * drops and the file dialog alike, and installMediaViews connects these parts to the context.
 */
#include "UI/MediaChooser.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QUrl>
#include <algorithm>

#include "Platform/Runtime/Dispatch.h"
#include "UI/Access.h"
#include "UI/FileDialogs.h"
#include "UI/LineLabel.h"
#include "UI/NowPlayingCard.h"
#include "UI/QualityMenu.h"
#include "UI/SubtitleMenu.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"

namespace mira {

namespace {

QString quoted(const std::filesystem::path& file) {
    return QStringLiteral("\u201C") + QString::fromStdString(file.filename().string()) + QStringLiteral("\u201D");
}

}  // namespace

MediaChooser::MediaChooser(ViewContext& context, bool compact, QWidget* parent)
    : ModelView(context, parent), compact_(compact) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(compact ? 6 : 7);

    auto* content = new QHBoxLayout;
    const int padding = compact ? 8 : 12;
    content->setContentsMargins(padding, padding, padding, padding);
    content->setSpacing(10);
    target_ = new DropTarget(content, this);
    target_->setObjectName("target");
    target_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    icon_ = new SymbolView("square.and.arrow.down.on.square", compact ? 16 : 20, Theme::accent(), target_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_ = new LineLabel({}, target_, Qt::ElideMiddle);
    Theme::style(name_, 12.5, QFont::DemiBold, Theme::primary(this));
    name_->setObjectName("name");
    info_ = makeLabel({}, 11, QFont::Normal, Theme::secondary(this), target_);
    info_->setObjectName("info");
    info_->setWordWrap(true);
    texts->addWidget(name_);
    texts->addWidget(info_);
    content->addWidget(icon_, 0, Qt::AlignVCenter);
    content->addLayout(texts, 1);
    target_->passPointerThrough();
    Access::makeKeyboardButton(target_, QStringLiteral("Choose a video, song or photo"));
    connect(target_, &QAbstractButton::clicked, this, [this] { model().chooseMediaFile(); });
    column->addWidget(target_);

    options_ = makeOptions();
    column->addWidget(options_);
    // The whole chooser takes drops, options included; the target only shows the highlight.
    setAcceptDrops(true);

    follow({&AppModel::mediaFileChanged, &AppModel::mediaProbeChanged, &AppModel::phaseChanged,
            &AppModel::mediaAudioTrackChanged, &AppModel::mediaQualityChanged, &AppModel::mediaSubtitleFileChanged});
    refresh();
}

// Must run before the first refresh, which uses the widgets made here.
QWidget* MediaChooser::makeOptions() {
    auto* box = new QWidget(this);
    box->setObjectName("options");
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    audioRow_ = new QWidget(box);
    audio_ = Access::titledPicker(QStringLiteral("Audio"), "audio", 12, audioRow_);
    // activated comes only from a user's choice, so refilling the list in refresh does not write
    // to the model. The item's data is the track id, which need not equal its position.
    connect(audio_, &QComboBox::activated, this,
            [this](int index) { model().setMediaAudioTrack(audio_->itemData(index).toInt()); });
    column->addWidget(audioRow_);

    quality_ = new QualityMenu(context(), false, box);
    subtitles_ = new SubtitleMenu(context(), false, box);
    column->addWidget(quality_);
    column->addWidget(subtitles_);

    pictureNotice_ = makeLabel(
        QStringLiteral("This file's subtitles are pictures, which Miravellon can't show yet. You can add an .srt file."),
        10.5, QFont::Normal, Theme::secondary(this), box);
    pictureNotice_->setObjectName("pictureNotice");
    pictureNotice_->setWordWrap(true);
    column->addWidget(pictureNotice_);

    note_ = new SymbolLabel("wand.and.stars", {}, 11, QFont::Normal, Theme::accent(), true, box);
    note_->setObjectName("playbackNote");
    // Plain text keeps a "<" in the note from being read as markup.
    note_->text()->setTextFormat(Qt::PlainText);
    column->addWidget(note_);
    return box;
}

// Works in two parts: the file's name and description first, then the options, which need both a
// file and a probe.
void MediaChooser::refresh() {
    const auto& file = model().mediaFile();
    const bool idle = model().phase() == AppModel::Phase::idle;
    target_->setEnabled(idle);
    icon_->setSymbol(file ? "film" : "square.and.arrow.down.on.square", Theme::accent());
    if (file) {
        const QString name = QString::fromStdString(file->filename().string());
        name_->setText(name);
        name_->setToolTip(name);
        info_->setText(summary_.isEmpty() ? QStringLiteral("Click to choose a different file") : summary_);
    } else {
        name_->setText(compact_ ? QStringLiteral("Choose a video\u2026") : QStringLiteral("Drop a video, song or photo here"));
        name_->setToolTip({});
        info_->setText(QStringLiteral("Plays at full original quality. MP4 (H.264) works best."));
    }
    // Compared with the file last asked about, so that a phase or quality change does not request
    // the same description again.
    if (described_ != file) describeFile();

    const auto& probe = model().mediaProbe();
    options_->setVisible(probe && file);
    if (!probe || !file) return;
    const bool tools = model().mediaToolsFound() && probe->videoCodec;

    // A single track leaves nothing to choose.
    audioRow_->setVisible(probe->audioTracks.size() >= 2);
    {
        // The list is rebuilt at each refresh that gets this far; the blocker keeps the clearing
        // and refilling from being signalled as index changes.
        QSignalBlocker quiet(audio_);
        audio_->clear();
        for (const auto& track : probe->audioTracks)
            audio_->addItem(QString::fromStdString(track.label()), track.id);
        // findData gives -1 for an id that is not in the list, which leaves the box without a
        // selection.
        audio_->setCurrentIndex(audio_->findData(model().mediaAudioTrack()));
    }
    audioRow_->setEnabled(idle);

    // One or two choices keep the menu hidden; it appears from three.
    quality_->setVisible(tools && probe->qualityChoices().size() >= 3);
    quality_->setEnabled(idle);
    subtitles_->setVisible(tools);
    // With no entries in subtitles, two picture subtitles and no added file the notice shows;
    // adding a subtitle file hides it.
    pictureNotice_->setVisible(tools && probe->subtitles.empty() && probe->pictureSubtitles >= 1 &&
                               !model().mediaSubtitleFile());

    auto note = model().mediaPlaybackNote();
    note_->setVisible(note.has_value());
    if (note) {
        bool direct = probe->playsDirectly(model().mediaAudioTrack());
        // Green needs direct play and either original quality or an empty ladder. A file that
        // plays directly turns to the accent colour once another quality is picked from a ladder
        // that has entries.
        bool plain = direct && (model().mediaQuality() == MediaQuality::original || probe->ladder().empty());
        QColor color = plain ? Theme::green() : Theme::accent();
        note_->symbol()->setSymbol(plain ? "checkmark.seal.fill" : "wand.and.stars", color);
        Theme::style(note_->text(), 11, QFont::Normal, color);
        note_->text()->setText(QString::fromStdString(*note));
    }
}

void MediaChooser::describeFile() {
    described_ = model().mediaFile();
    // The previous file's line stays until this one's is ready; a late answer for an older
    // file is dropped.
    const unsigned ticket = ++describing_;
    // The answer can arrive after the widget is gone, so the guarded pointer is tested before the
    // ticket is read. If file A took ticket 1 and file B ticket 2, A's answer finds 2 and changes
    // nothing.
    QPointer<MediaChooser> self(this);
    perform(actions().describeMedia, described_, [self, ticket](std::string text) {
        if (!self || ticket != self->describing_) return;
        self->summary_ = QString::fromStdString(text);
        // Does not ask again for the same file, because described_ was set before the request.
        self->refresh();
    });
}

// Goes by the extension first and looks up the MIME type only when that is unknown: "Clip.MP4"
// gives "mp4" and needs no lookup if the panel lists it.
bool MediaChooser::looksLikeMedia(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // The unsigned char matters: tolower is undefined for negative values, which bytes outside
    // ASCII can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const auto& known = AppModel::mediaPanel().extensions;
    if (!ext.empty() && std::find(known.begin(), known.end(), ext) != known.end()) return true;
    QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string()));
    for (const auto& kind : AppModel::mediaPanel().mimeKinds) {
        QString prefix = QString::fromStdString(kind.substr(0, kind.find('*')));
        if (type.name().startsWith(prefix)) return true;
        // A type whose own name lacks the prefix still counts when it descends from one that has
        // it.
        for (const auto& parent : type.allAncestors())
            if (parent.startsWith(prefix)) return true;
    }
    return false;
}

// The order picks the closest message: a folder exists and may be readable, so it is tested first,
// and a missing file is reported as such before readability is judged. The media test comes last,
// as its MIME lookup may need to read the file.
std::optional<QString> MediaChooser::refusal(const std::filesystem::path& file) {
    QFileInfo info(QString::fromStdString(file.string()));
    if (info.isDir())
        return quoted(file) + QStringLiteral(" is a folder. Choose a video, song or photo file.");
    if (!info.exists()) return QStringLiteral("Miravellon can't find ") + quoted(file) + QStringLiteral(".");
    if (!info.isFile() || !info.isReadable())
        return QStringLiteral("Miravellon can't read ") + quoted(file) + QStringLiteral(".");
    if (!looksLikeMedia(file))
        return quoted(file) + QStringLiteral(" isn't a video, song or photo. Choose a media file to play on the TV.");
    return std::nullopt;
}

namespace {
// The check for an empty list also lets dropEvent take the first URL without testing again.
bool carriesFiles(const QMimeData* data) { return data && data->hasUrls() && !data->urls().isEmpty(); }
}  // namespace

// The highlight is set only for a drag that carries URLs; whether they are usable is judged at the
// drop.
void MediaChooser::dragEnterEvent(QDragEnterEvent* e) {
    if (!carriesFiles(e->mimeData())) return e->ignore();
    e->acceptProposedAction();
    target_->setTargeted(true);
}

void MediaChooser::dragMoveEvent(QDragMoveEvent* e) {
    if (carriesFiles(e->mimeData())) e->acceptProposedAction();
}

void MediaChooser::dragLeaveEvent(QDragLeaveEvent*) { target_->setTargeted(false); }

void MediaChooser::dropEvent(QDropEvent* e) {
    // No leave event follows a drop, so the highlight is cleared here, before any of the early
    // returns.
    target_->setTargeted(false);
    if (!carriesFiles(e->mimeData())) return e->ignore();
    e->acceptProposedAction();
    // Only the first item counts.
    QUrl url = e->mimeData()->urls().first();
    // The model must be owned by a shared pointer; otherwise the weak one is empty and the queued
    // step does nothing.
    std::weak_ptr<AppModel> weak = model().weak_from_this();
    if (!url.isLocalFile()) {
        model().setLastError("Only files on this computer can be played. Save the file first, then drop it here.");
        return;
    }
    std::filesystem::path file = url.toLocalFile().toStdString();
    if (auto why = refusal(file)) {
        model().setLastError(why->toStdString());
        return;
    }
    // The choice is written on the main queue, as every model change from outside is.
    Queue::main()->async([weak, file] {
        // The model may be gone by the time the queue runs this.
        if (auto m = weak.lock()) m->setMediaFile(file);
    });
}

// The two view factories are replaced at each call, but a dialog that is already set is kept, so a
// caller can install its own beforehand.
void installMediaViews(ViewContext& context) {
    context.makeMediaDropZone = [](ViewContext& c, bool compact, QWidget* parent) -> QWidget* {
        return new MediaChooser(c, compact, parent);
    };
    context.makeNowPlayingCard = [](ViewContext& c, bool compact, QWidget* parent) -> QWidget* {
        return new NowPlayingCard(c, compact, parent);
    };
    auto& dialogs = context.model.dialogs;
    // A plain pointer, because the functions are stored in the model itself; a shared one would
    // make the model keep itself alive.
    AppModel* model = &context.model;
    if (!dialogs.chooseMediaFile) dialogs.chooseMediaFile = [model] { return FileDialogs::chooseMediaFile(*model); };
    if (!dialogs.chooseSubtitleFile)
        dialogs.chooseSubtitleFile = [model](const std::optional<std::filesystem::path>& folder) {
            return FileDialogs::chooseSubtitleFile(*model, folder);
        };
}

}  // namespace mira
