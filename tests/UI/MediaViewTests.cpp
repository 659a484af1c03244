// The media chooser (drops, the summary line, the options under the file), the quality and
// subtitle menus, and the now-playing card (slider, transport, what it shows).
#include <QDropEvent>
#include <QMimeData>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>

#include <optional>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <fstream>

#include "Kit/ChildProcess.h"
#include "Kit/FakeMediaTV.h"
#include "Platform/Runtime/Process.h"
#include "UI/FileDialogs.h"
#include "UI/LineLabel.h"
#include "UI/MediaChooser.h"
#include "UI/MediaSummary.h"
#include "UI/ModeDetail.h"
#include "UI/ModePicker.h"
#include "UI/NowPlayingCard.h"
#include "UI/QualityMenu.h"
#include "UI/SubtitleMenu.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

using test::runEventsUntil;
using test::ViewTest;
using State = MediaPlayerSession::Status::State;
namespace fs = std::filesystem;

// A 1080p H.264 file with two AAC tracks in MP4, as the probe describes it.
MediaProbe fullHD() {
    // The base probe of these tests; they copy it and change one or two fields, so a new value
    // here moves the labels and visible rows expected further down.
    MediaProbe p;
    p.container = "mov,mp4,m4a,3gp,3g2,mj2";
    p.videoCodec = "h264";
    // Two tracks, because the audio row stays hidden for a file with only one;
    // OptionRowsFollowTheFile cuts the list to one to show that.
    p.audioTracks = {{0, "aac", 2, "eng", std::nullopt}, {1, "aac", 2, "fre", std::nullopt}};
    p.duration = 60;
    p.width = 1920;
    p.height = 1080;
    // Deliberately not a whole number of megabits: the quality label rounds 7.6 to "8 Mbps".
    p.bitRate = 7'600'000;
    return p;
}

// Returns the path so that a call can be nested in another. The default bytes are filler and no
// real media, so tests that need facts about such a file set the probe by hand.
fs::path writeFile(const fs::path& file, const std::string& bytes = std::string(64, 'x')) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the path is handed on.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// PATH without the media tools for the life of the object.
struct NoMediaTools {
    // Copied into a string before the constructor changes PATH, because the pointer from getenv
    // need not survive a setenv of the same name.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The environment belongs to the whole process, so anything that looks for a tool while the
    // object lives finds none. Changing PATH tells the views nothing; a test must set the file or
    // the probe again to see the effect.
    NoMediaTools() { setenv("PATH", "/nonexistent", 1); }
    ~NoMediaTools() { setenv("PATH", saved.c_str(), 1); }
};

// Adds two ways of getting a file into the model: choose() sets file and probe directly, and
// drop() goes through a widget's drag events. Both let pending events run before they return.
class MediaViewTest : public ViewTest {
protected:
    // A chosen file with the given probe, without running the tools.
    void choose(const MediaProbe& probe, const std::string& name = "film.mp4") {
        // Demo mode goes on before the file is set, since the filler bytes must not be probed; the
        // probe follows the file and supplies the facts a tool would have found.
        model->setDemoMedia(true);
        model->setMediaFile(writeFile(dir.path() / name));
        model->setMediaProbe(probe);
        settle();
    }

    // Plays a whole drag on one widget: enter, then drop, both at its centre. With no URLs and
    // only a text it stands for a snippet dragged from an editor.
    void drop(QWidget* on, const QList<QUrl>& urls, const QString& text = {}) {
        // Lives on the stack: the events only point to it, and sendEvent delivers them before it
        // returns, so the data outlasts both.
        QMimeData data;
        if (!urls.isEmpty()) data.setUrls(urls);
        if (!text.isEmpty()) data.setText(text);
        QPointF at(on->width() / 2.0, on->height() / 2.0);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(on, &enter);
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(on, &dropped);
        // Read straight after delivery, as the event object is the only place that holds the
        // answer.
        accepted = dropped.isAccepted();
        // Lets work queued by the drop run, so that a caller can look at the model's error at
        // once.
        test::drainEvents();
    }
    // The outcome of the latest drop(); it says nothing before the first one.
    bool accepted = false;
};

QUrl url(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); }

TEST_F(MediaViewTest, DroppedFilesAreCheckedAndOnlyTheFirstIsTaken) {
    auto* chooser = place<MediaChooser>(false);
    const auto film = writeFile(dir.path() / "film.mp4");
    const auto song = writeFile(dir.path() / "song.flac");
    const auto notes = writeFile(dir.path() / "notes.txt", "just words\n");
    fs::create_directory(dir.path() / "Holiday");

    // A drag that carries files lights the target; leaving puts it out.
    QMimeData data;
    data.setUrls({url(film)});
    // Sent by hand and not through drop(), because the highlight has to be seen between the enter
    // and the leave.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(chooser, &enter);
    EXPECT_TRUE(chooser->target()->targeted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(chooser, &leave);
    EXPECT_FALSE(chooser->target()->targeted());

    struct Case {
        const char* what;
        fs::path file;
        const char* error;  // the start of the message; none: the file is taken
    } cases[] = {
        {"folder", dir.path() / "Holiday", "\u201CHoliday\u201D is a folder."},
        {"text file", notes, "\u201Cnotes.txt\u201D isn't a video, song or photo."},
        {"missing file", dir.path() / "gone.mp4", "Miravellon can't find \u201Cgone.mp4\u201D."},
        {"song", song, nullptr},
    };
    for (const auto& c : cases) {
        // Cleared for each case, or the message of the case before could pass for this one's.
        model->setLastError(std::nullopt);
        // A refused drop must leave the earlier choice in place, so the file is compared with what
        // it was and not with "none".
        auto before = model->mediaFile();
        drop(chooser, {url(c.file)});
        if (c.error) {
            ASSERT_TRUE(model->lastError()) << c.what;
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "begins with": the message may go on after the part listed in the table.
            EXPECT_EQ(model->lastError()->rfind(c.error, 0), 0u) << *model->lastError();
            EXPECT_EQ(model->mediaFile(), before) << c.what;
        } else {
            // A file that is taken may reach the model a little later, so this side waits, while
            // the refusals above are checked right after the drop.
            EXPECT_TRUE(runEventsUntil([&] { return model->mediaFile() == c.file; })) << c.what;
            EXPECT_FALSE(model->lastError()) << c.what;
        }
    }

    // Three files at once: the first is taken, in any phase.
    model->setPhase(AppModel::Phase::casting);
    // The last case left the song as the media file, so seeing the film here proves that this drop
    // was taken and that the first URL won.
    drop(chooser, {url(film), url(song), url(notes)});
    EXPECT_TRUE(runEventsUntil([&] { return model->mediaFile() == film; }));
    // The target can't be pressed while casting, yet the drop above worked, because drops go to
    // the chooser around it.
    EXPECT_FALSE(chooser->target()->isEnabled());

    // A text snippet is refused and changes nothing.
    drop(chooser, {}, QStringLiteral("hello"));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(model->mediaFile(), film);
}

TEST_F(MediaViewTest, TargetOpensThePanelAndNamesTheChosenFile) {
    int asked = 0;
    const auto film = writeFile(dir.path() / "A very long film name that goes on and on and on, longer than any window is wide, in any font.mp4");
    // Stands in for the file dialog: it answers at once and counts its calls, so one key press
    // must lead to exactly one question.
    model->dialogs.chooseMediaFile = [&]() -> std::optional<fs::path> {
        ++asked;
        return film;
    };
    // Both layouts show the same model, so the file picked through the full one also reaches the
    // compact one.
    auto* full = place<MediaChooser>(false);
    auto* compact = place<MediaChooser>(true);
    EXPECT_EQ(full->name()->text(), "Drop a video, song or photo here");
    EXPECT_EQ(compact->name()->text(), "Choose a video\u2026");
    EXPECT_EQ(full->info()->text(), "Plays at full original quality. MP4 (H.264) works best.");
    // File names come from the user. A label left to detect rich text would lay out a name holding
    // tags as markup instead of showing it.
    EXPECT_EQ(full->name()->textFormat(), Qt::PlainText);

    full->target()->setFocus();
    QTest::keyClick(full->target(), Qt::Key_Return);
    EXPECT_EQ(asked, 1);
    // No waiting here: the key press asks for the file and stores it before it returns.
    EXPECT_EQ(model->mediaFile(), film);
    // How much of the name fits depends on the label's width, so the layout has to come to rest
    // before the shown text is read.
    settle();
    EXPECT_EQ(full->name()->toolTip(), QString::fromStdString(film.filename().string()));
    // A long name is cut in the middle: its start and its extension stay, and it fits.
    const QString shown = full->name()->shownText();
    EXPECT_TRUE(shown.startsWith("A very") && shown.endsWith("font.mp4") && shown.contains(QStringLiteral("\u2026")))
        << shown.toStdString();
    // Measured with the label's own font, so the check holds whatever font the machine has.
    EXPECT_LE(full->name()->fontMetrics().horizontalAdvance(shown), full->name()->width());

    // Compact: less padding around the target's texts (the whole target's height also
    // depends on how the font wraps the note below the name).
    EXPECT_LT(compact->name()->y(), full->name()->y());
}

TEST_F(MediaViewTest, SummaryLineOfARealFile) {
    auto ffmpeg = MediaProbe::tool("ffmpeg");
    // Skipped and not failed without the tool, as the clip can't be made then.
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
    const auto clip = dir.path() / "clip.mp4";
    ASSERT_TRUE(Process::run(*ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=2",
                                        "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()}));
    auto* chooser = place<MediaChooser>(false);
    // Demo mode is not switched on here, so the line has to come from a real probe of the clip.
    model->setMediaFile(clip);
    // The probe answers later; until then the line holds other text. The clip lasts two seconds,
    // so "0:02" at the start shows that the facts have arrived.
    ASSERT_TRUE(runEventsUntil([&] { return chooser->info()->text().startsWith("0:02"); }, 30))
        << chooser->info()->text().toStdString();
    // The size of the encoded clip differs between encoder builds, so the expected text is worked
    // out from the file itself.
    auto size = MediaSummary::byteCount(fs::file_size(clip));
    EXPECT_EQ(chooser->info()->text().toStdString(), "0:02 \u00B7 H.264 \u00B7 320\u00D7240 \u00B7 " + size);
}

TEST(MediaSummary, LineFromTheFacts) {
    using MediaSummary::Facts;
    using Tag = std::optional<std::string>;
    using Number = std::optional<double>;
    // Builds facts in the order duration, codec tag, width, height, bytes. Giving a tag also means
    // that there is a video track; an empty one describes a song or a file about which nothing is
    // known.
    auto facts = [](Number duration, Tag tag, Number width, Number height, std::optional<uint64_t> bytes) {
        Facts f;
        f.duration = duration;
        f.hasVideo = tag.has_value();
        f.codecTag = std::move(tag);
        f.width = width;
        f.height = height;
        f.bytes = bytes;
        return f;
    };
    struct Case {
        Facts facts;
        std::string line;
    };
    // Unknown or useless facts drop out of the line without leaving a separator behind. 5700
    // seconds is 1:35:00; 59.9 is cut to 0:59, not rounded up to a minute, and the width 3840.7 is
    // cut to 3840. The tags hev1 and avc3 give no codec name. A duration of 0 or of 1e300 is left
    // out, and with no facts the line is empty.
    const std::vector<Case> cases = {
        {facts(5700, "avc1", 1920, 1080, 2'100'000'000), "1:35:00 \u00B7 H.264 \u00B7 1920\u00D71080 \u00B7 2.1 GB"},
        {facts(59.9, "hvc1", 3840.7, 2160, {}), "0:59 \u00B7 HEVC (may not play on some TVs) \u00B7 3840\u00D72160"},
        {facts(3600, "hev1", 1280, 720, 999), "1:00:00 \u00B7 1280\u00D7720 \u00B7 999 bytes"},
        {facts(0, {}, {}, {}, 4'500'000), "4.5 MB"},
        {facts({}, {}, {}, {}, {}), ""},
        {facts(1e300, "avc3", {}, {}, 1'234'567), "1.2 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(MediaSummary::line(c.facts), c.line);
    // Units are decimal: 345'000 bytes are 345 KB, not 337. Trailing zeros go, so a million is "1
    // MB", while 1'250'000'000 keeps both places as "1.25 GB".
    for (auto [bytes, text] : std::vector<std::pair<uint64_t, std::string>>{
             {1, "1 byte"}, {345'000, "345 KB"}, {1'000'000, "1 MB"}, {1'250'000'000, "1.25 GB"}})
        EXPECT_EQ(MediaSummary::byteCount(bytes), text);

    // Cover art of a song is no video track.
    auto song = MediaSummary::fromProbeJson(R"({"format":{"duration":"185.2"},"streams":[
        {"codec_type":"audio"},
        {"codec_type":"video","codec_tag_string":"[0][0][0][0]","width":600,"height":600,
         "disposition":{"attached_pic":1}}]})");
    // 185.2 seconds are 3 minutes and 5 whole seconds. The 600 by 600 size belongs to the attached
    // picture and must not show up, and no byte count was given.
    EXPECT_EQ(MediaSummary::line(song), "3:05");
    // Output that can't be parsed gives empty facts and so an empty line, not an error.
    EXPECT_EQ(MediaSummary::line(MediaSummary::fromProbeJson("not json")), "");
}

TEST_F(MediaViewTest, OptionRowsFollowTheFile) {
    auto* chooser = place<MediaChooser>(false);
    EXPECT_TRUE(chooser->options()->isHidden()) << "no file";

    MediaProbe oneTrack = fullHD();
    // Only the number of tracks differs from the full probe, so the case shows what hides the
    // audio row and nothing else.
    oneTrack.audioTracks.resize(1);
    MediaProbe song;
    song.container = "flac";
    song.audioTracks = {{0, "flac", 2, std::nullopt, std::nullopt}};
    MediaProbe small = fullHD();
    // At 640 by 360 there is no lower step to offer, so the quality menu goes; the two audio
    // tracks and the video stay, and with them the other two rows.
    small.width = 640;
    small.height = 360;
    MediaProbe pictures = fullHD();
    // A count of subtitle tracks made of pictures. It adds the notice and takes no row away.
    pictures.pictureSubtitles = 2;

    // The four flags are the expected visibility of the audio row, quality menu, subtitle menu and
    // picture notice, in that order.
    struct Case {
        const char* what;
        MediaProbe probe;
        bool audio, quality, subtitles, notice;
    } cases[] = {
        {"two audio tracks", fullHD(), true, true, true, false},
        {"one audio track", oneTrack, false, true, true, false},
        {"song", song, false, false, false, false},
        {"nothing to lower", small, true, false, true, false},
        {"picture subtitles", pictures, true, true, true, true},
    };
    for (const auto& c : cases) {
        choose(c.probe);
        // isVisible() is true only if all parents are shown too, so the rows below could not pass
        // with the options hidden.
        ASSERT_TRUE(chooser->options()->isVisible()) << c.what;
        EXPECT_EQ(chooser->audioRow()->isVisible(), c.audio) << c.what;
        EXPECT_EQ(chooser->qualityMenu()->isVisible(), c.quality) << c.what;
        EXPECT_EQ(chooser->subtitleMenu()->isVisible(), c.subtitles) << c.what;
        EXPECT_EQ(chooser->pictureNotice()->isVisible(), c.notice) << c.what;
    }
    // An added subtitle file hides the notice.
    model->setMediaSubtitleFile(writeFile(dir.path() / "film.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n"));
    EXPECT_FALSE(chooser->pictureNotice()->isVisible());

    {
        // The file is chosen again inside this block, while PATH is changed, so that the rows are
        // worked out without the tools. Picking an audio track doesn't depend on them; quality and
        // subtitles do.
        NoMediaTools without;
        choose(fullHD());
        EXPECT_TRUE(chooser->audioRow()->isVisible());
        EXPECT_FALSE(chooser->qualityMenu()->isVisible());
        EXPECT_FALSE(chooser->subtitleMenu()->isVisible());
    }

    // The audio picker writes the track; it and the quality are locked while casting.
    choose(fullHD());
    chooser->audioPicker()->setCurrentIndex(1);
    // A combo box emits activated only when the user picks a row, not on setCurrentIndex, so the
    // test emits it to act as the user.
    emit chooser->audioPicker()->activated(1);
    EXPECT_EQ(model->mediaAudioTrack(), 1);
    model->setPhase(AppModel::Phase::connecting);
    EXPECT_FALSE(chooser->audioPicker()->isEnabled());
    EXPECT_FALSE(chooser->qualityMenu()->picker()->isEnabled());
    // Subtitles can still be changed once a cast is starting, unlike the audio track and the
    // quality.
    EXPECT_TRUE(chooser->subtitleMenu()->picker()->isEnabled());
}

TEST_F(MediaViewTest, PlaybackNoteSymbolAndColour) {
    auto* chooser = place<MediaChooser>(false);
    // Container and codec both differ from the full HD file, so even the original quality gets the
    // note that the automatic choice gets, and not the green seal.
    MediaProbe mkv = fullHD();
    mkv.container = "matroska,webm";
    mkv.videoCodec = "mpeg4";
    struct Case {
        MediaProbe probe;
        MediaQuality quality;
        const char* symbol;
        QColor color;
    } cases[] = {
        {fullHD(), MediaQuality::automatic, "wand.and.stars", Theme::accent()},
        {fullHD(), MediaQuality::original, "checkmark.seal.fill", Theme::green()},
        {mkv, MediaQuality::original, "wand.and.stars", Theme::accent()},
    };
    for (const auto& c : cases) {
        model->setMediaQuality(c.quality);
        choose(c.probe);
        // Stops the test if there is no note, because the last check of the loop dereferences the
        // model's optional text.
        ASSERT_TRUE(chooser->playbackNote()->isVisible()) << c.symbol;
        EXPECT_EQ(chooser->playbackNote()->symbol()->symbol(), c.symbol);
        EXPECT_EQ(chooser->playbackNote()->text()->palette().color(QPalette::WindowText), c.color);
        EXPECT_EQ(chooser->playbackNote()->text()->text().toStdString(), *model->mediaPlaybackNote());
    }
}

TEST_F(MediaViewTest, QualityMenuShowsTheChoiceTheFileOffers) {
    MediaProbe probe = fullHD();
    EXPECT_EQ(QualityMenu::label(MediaQuality::automatic, probe), "Auto (adapts while playing)");
    EXPECT_EQ(QualityMenu::label(MediaQuality::original, probe), "Original \u00B7 1080p \u00B7 8 Mbps");
    // A choice that a 1080p file doesn't offer has no bit rate to show, so only its name is left.
    EXPECT_EQ(QualityMenu::label(MediaQuality::p2160, probe), "4K");
    // Zero means the bit rate is unknown; the label then leaves that part out instead of showing
    // "0 Mbps".
    probe.bitRate = 0;
    EXPECT_EQ(QualityMenu::label(MediaQuality::original, probe), "Original \u00B7 1080p");
    auto ladder = probe.ladder();
    ASSERT_FALSE(ladder.empty());
    const auto& top = ladder.front();
    // The file's top step may be 1080p or a smaller one, so the choice that stands for it is found
    // from its width. This way the test doesn't fix the ladder's numbers.
    auto choice = top.width >= 1700 ? MediaQuality::p1080 : MediaQuality::p720;
    EXPECT_EQ(QualityMenu::label(choice, probe).toStdString(),
              top.name() + " \u00B7 " + std::to_string(top.bitRate / 1'000'000) + " Mbps");

    // A saved choice that a 1080p file can't offer. The picker falls back to the original, but the
    // model keeps the wish, so a later file that offers 1440p can still use it.
    model->setMediaQuality(MediaQuality::p1440);
    choose(fullHD());
    auto* menu = place<QualityMenu>(false);
    EXPECT_EQ(menu->picker()->currentData().toString(), "original");
    EXPECT_EQ(model->mediaQuality(), MediaQuality::p1440) << "unchanged until the user picks";
    int autoRow = menu->picker()->findData("auto");
    menu->picker()->setCurrentIndex(autoRow);
    // Emitted by hand, as setting the index alone doesn't count as the user's pick; only the pick
    // changes the model and the saved setting.
    emit menu->picker()->activated(autoRow);
    EXPECT_EQ(model->mediaQuality(), MediaQuality::automatic);
    EXPECT_EQ(settings().string("mediaQuality"), "auto");
}

TEST_F(MediaViewTest, SubtitleMenuPicksTrackSizeAndFile) {
    MediaProbe probe = fullHD();
    probe.subtitles = {{"s0", "English", "eng", SubtitleTrack::Source::embedded(2)}};
    choose(probe);
    std::optional<fs::path> asked;
    // Notes the folder the dialog would open in, then answers as if the user had cancelled.
    model->dialogs.chooseSubtitleFile = [&](const std::optional<fs::path>& folder) -> std::optional<fs::path> {
        asked = folder;
        return std::nullopt;
    };
    auto* menu = place<SubtitleMenu>(false);
    std::vector<QString> rows;
    for (int i = 0; i < menu->picker()->count(); ++i) rows.push_back(menu->picker()->itemText(i));
    EXPECT_EQ(rows, (std::vector<QString>{"Off", "English"}));
    menu->picker()->setCurrentIndex(1);
    emit menu->picker()->activated(1);
    // The model holds the track's id, not the text of the row.
    EXPECT_EQ(model->mediaSubtitle(), "s0");
    // Picking a track also saves that subtitles are wanted at all, apart from which track it was.
    EXPECT_EQ(settings().boolean("subtitlesWanted"), true);

    // Taken once, so the lookups below count on the menu keeping its action objects while sizes
    // change.
    auto actions = menu->menu()->actions();
    auto action = [&](const QString& text) {
        for (auto* a : actions)
            if (a->text() == text) return a;
        // The cast gives both returns of the lambda the same type; a bare nullptr would not
        // compile beside the QAction pointer.
        return static_cast<QAction*>(nullptr);
    };
    action("Large")->trigger();
    EXPECT_EQ(model->subtitleScale(), 1.3);
    EXPECT_EQ(settings().number("subtitleScale"), 1.3);
    EXPECT_TRUE(action("Large")->isChecked());
    // A scale between the menu's sizes: no entry may then stay ticked, not even the one picked
    // before.
    model->setSubtitleScale(1.1);
    for (const auto& [name, scale] : SubtitleMenu::sizes()) EXPECT_FALSE(action(name)->isChecked()) << name.toStdString();

    action("Add Subtitle File\u2026")->trigger();
    // The dialog starts in the folder of the chosen media file, where a matching subtitle file is
    // most likely to be.
    EXPECT_EQ(asked, dir.path());
    EXPECT_EQ(menu->sizeButton()->toolTip(), "Subtitle size, or add a subtitle file");
}

// Answers the next file dialog with `file`, once it is on screen. The dialog can turn an
// accept down while it is still loading its folder (its name field then holds nothing), so
// the answer is typed into the name field and repeated until the dialog has gone. A loaded
// machine may take seconds to show it, so the poll waits by the clock; a dialog still open
// after two minutes is cancelled, so that the test fails instead of waiting for ever.
void answerDialogWith(const fs::path& file) {
    // Made on the heap because this function returns before the dialog exists. Call it just before
    // the code that opens the dialog: that call blocks in the dialog's own event loop, and there
    // the timer fires.
    auto* poll = new QTimer;
    auto since = std::make_shared<QElapsedTimer>();
    // Two layers on purpose: an empty optional means that no dialog has been seen yet, while a
    // null QPointer inside means that the dialog was seen and has since been destroyed.
    auto answering = std::make_shared<std::optional<QPointer<QFileDialog>>>();
    since->start();
    QObject::connect(poll, &QTimer::timeout, [poll, since, answering, file] {
        // deleteLater and not delete, since this runs inside the timer's own signal, and deleting
        // the timer there would destroy the lambda while it is running.
        const auto done = [poll] { poll->stop(), poll->deleteLater(); };
        if (!*answering) {
            for (auto* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) *answering = d;
            if (!*answering) {
                // With no dialog after four minutes the poll gives up, so that it doesn't live on
                // and answer a dialog opened by a later test.
                if (since->elapsed() > 240000) done();
                return;
            }
        }
        // Once the dialog this poll answers has gone, the next one belongs to the next answer.
        QFileDialog* dialog = **answering;
        if (!dialog || !dialog->isVisible()) return done();
        // The clock runs from the call of answerDialogWith, not from the moment the dialog
        // appeared.
        if (since->elapsed() > 120000) {
            QMetaObject::invokeMethod(dialog, "reject");
            return done();
        }
        const auto path = QString::fromStdString(file.string());
        // "fileNameEdit" is the object name of the name field in Qt's own dialog; if there is no
        // such field, the file is selected through the public call.
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
        else dialog->selectFile(path);
        // QFileDialog's accept is protected, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(dialog, "accept");
        // Still visible means that the accept was turned down; the timer keeps running and the
        // next tick tries again.
        if (!dialog->isVisible()) done();
    });
    poll->start(10);
}

TEST_F(MediaViewTest, ASubtitleFileThatCannotBeReadIsRefused) {
    const auto good = writeFile(dir.path() / "film.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    const auto empty = writeFile(dir.path() / "empty.srt", "");
    // A folder with a subtitle extension, so the name alone is not enough to be accepted.
    fs::create_directory(dir.path() / "subs.srt");
    struct Case {
        fs::path file;
        const char* error;
    } cases[] = {
        {good, nullptr},
        {empty, "The subtitle file \u201Cempty.srt\u201D is empty."},
        {dir.path() / "subs.srt", "\u201Csubs.srt\u201D is a folder."},
        {dir.path() / "gone.srt", "Miravellon can't read the subtitle file \u201Cgone.srt\u201D."},
    };
    for (const auto& c : cases) {
        auto why = FileDialogs::subtitleRefusal(c.file);
        // Compares only whether there is a refusal; the wording is checked below, and only when
        // both sides have one.
        EXPECT_EQ(why.has_value(), c.error != nullptr) << c.file;
        if (why && c.error) {
            EXPECT_EQ(why->toStdString().rfind(c.error, 0), 0u) << why->toStdString();
        }
    }

    // Through the desktop's dialog: the refused file changes nothing, the good one is taken.
    installMediaViews(*context);
    choose(fullHD());
    // Must come before the call that opens the dialog, which doesn't return until the dialog has
    // closed.
    answerDialogWith(empty);
    model->chooseSubtitleFile();
    ASSERT_TRUE(model->lastError());
    EXPECT_EQ(*model->lastError(), "The subtitle file \u201Cempty.srt\u201D is empty.");
    EXPECT_FALSE(model->mediaSubtitleFile());
    answerDialogWith(good);
    model->chooseSubtitleFile();
    EXPECT_EQ(model->mediaSubtitleFile(), good);
    // "ext" is the id of the added file, as "s0" is of a track inside the film; adding the file
    // also selects it.
    EXPECT_EQ(model->mediaSubtitle(), "ext");

    // The media panel takes a song and refuses a text file.
    const auto notes = writeFile(dir.path() / "notes.txt", "words");
    answerDialogWith(notes);
    // A refusal comes back as an empty result, the same as a cancelled dialog; the difference is
    // the message left in the model.
    EXPECT_FALSE(FileDialogs::chooseMediaFile(*model));
    EXPECT_EQ(model->lastError()->rfind("\u201Cnotes.txt\u201D isn't a video", 0), 0u);
    const auto song = writeFile(dir.path() / "song.mp3");
    answerDialogWith(song);
    EXPECT_EQ(FileDialogs::chooseMediaFile(*model), song);
}

// ---- The now-playing card

MediaPlayerSession::Status status(State state, double position, double duration) {
    // Only what the card needs for its title, state and times; quality, network and notice stay at
    // their defaults until a test sets them.
    MediaPlayerSession::Status s;
    s.state = state;
    s.position = position;
    s.duration = duration;
    s.title = "Holiday.mkv";
    return s;
}

// Puts recorders in place of the card's playback hooks, so tests can read what the card would
// send, in order, without a TV or a session.
class NowPlayingTest : public MediaViewTest {
protected:
    NowPlayingCard* card(bool compact = false) {
        auto* c = place<NowPlayingCard>(compact);
        // Asked at the time of a press, not when the card is built, so a test can end the session
        // under a living card by clearing the flag.
        c->playback.present = [this] { return sessionPresent; };
        // QString::number drops trailing zeros, so 300.0 is noted as "seek 300"; std::to_string
        // would give "300.000000".
        c->playback.seek = [this](double t) { sent.push_back("seek " + QString::number(t).toStdString()); };
        c->playback.skip = [this](double by) { sent.push_back("skip " + QString::number(by).toStdString()); };
        c->playback.command = [this](const std::string& type) { sent.push_back(type); };
        return c;
    }
    bool sessionPresent = true;
    // Gathers the calls of all the cards a test builds; tests clear it between steps.
    std::vector<std::string> sent;
};

TEST(NowPlayingCardText, TimesAndStates) {
    // Seconds are cut, not rounded: 7.9 is 0:07. Hours appear only when needed, so 3599 is 59:59
    // and 3725 is 1:02:05. A negative time or NaN reads 0:00.
    for (auto [seconds, text] : std::vector<std::pair<double, const char*>>{
             {0, "0:00"}, {7.9, "0:07"}, {3599, "59:59"}, {3725, "1:02:05"}, {-3, "0:00"}, {NAN, "0:00"}})
        EXPECT_EQ(NowPlayingCard::fmt(seconds), text) << seconds;
    EXPECT_EQ(NowPlayingCard::stateText(State::converting), "Optimizing\u2026");
    EXPECT_EQ(NowPlayingCard::stateText(State::switching), "Changing quality\u2026");
}

TEST_F(NowPlayingTest, ShowsNothingWithoutAStatusAndTheTimesWithOne) {
    auto* c = card();
    EXPECT_TRUE(c->isHidden());
    model->setNowPlaying(status(State::playing, 65.9, 3725));
    settle();
    EXPECT_TRUE(c->isVisible());
    EXPECT_EQ(c->elapsed()->text(), "1:05");
    // 3725 less 65.9 leaves 3659.1 seconds, which is one hour and 59 seconds once the fraction is
    // cut.
    EXPECT_EQ(c->remaining()->text(), "-1:00:59");
    EXPECT_EQ(c->state()->text(), "Playing");
    EXPECT_EQ(c->title()->toolTip(), "Holiday.mkv");
    EXPECT_EQ(c->title()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(c->notice()->isVisible());

    // The position is past the end, so the time left would be -10 seconds; it has to stop at zero.
    model->setNowPlaying(status(State::playing, 70, 60));
    EXPECT_EQ(c->remaining()->text(), "-0:00") << "a late status";
    // A duration of 0 means the length isn't known yet, and without a length a place on the slider
    // has no meaning.
    model->setNowPlaying(status(State::loading, 0, 0));
    EXPECT_FALSE(c->slider()->isVisible()) << "no length known";

    auto s = status(State::converting, 0, 10);
    s.convertedFrom = "HEVC";
    model->setNowPlaying(s);
    EXPECT_TRUE(c->notice()->isVisible());
    EXPECT_EQ(c->notice()->text()->text(), "Optimized HEVC for your TV");
    // The status still says what it was converted from, but a notice of its own takes precedence
    // over that text.
    s.notice = "Lowered to 720p so it plays smoothly";
    model->setNowPlaying(s);
    EXPECT_EQ(c->notice()->text()->text(), "Lowered to 720p so it plays smoothly");
}

TEST_F(NowPlayingTest, ADragSendsOneSeekOnRelease) {
    auto* c = card();
    model->setNowPlaying(status(State::playing, 10, 600));
    settle();
    auto* slider = c->slider();
    // Setting the slider down and up again stands for press and release without depending on where
    // the style draws the thumb.
    slider->setSliderDown(true);
    // The slider counts tenths of a second, so 3000 is 300 seconds, the 5:00 and the "seek 300"
    // expected below.
    for (int tenth : {1200, 2400, 3000}) slider->setSliderPosition(tenth);
    // Reports that arrive during the drag move neither the thumb nor the times.
    model->setNowPlaying(status(State::playing, 11, 600));
    EXPECT_EQ(c->elapsed()->text(), "5:00");
    EXPECT_EQ(slider->sliderPosition(), 3000);
    EXPECT_TRUE(sent.empty()) << "dragging talks to no one";
    slider->setSliderDown(false);
    EXPECT_EQ(sent, std::vector<std::string>{"seek 300"});
    // The place being dragged to is dropped on release, so that later reports move the thumb
    // again.
    EXPECT_FALSE(c->scrub());

    // With the real mouse: press on the thumb, move, release.
    sent.clear();
    model->setNowPlaying(status(State::playing, 0, 600));
    settle();
    // With the position at 0 the thumb sits at the left end, so the press has to land there to
    // grab it and not the groove.
    QPoint thumb(2 + 4, slider->height() / 2);
    QTest::mousePress(slider, Qt::LeftButton, {}, thumb);
    // Built by hand so that it carries the left button as held down, as a move in the middle of a
    // drag does.
    QMouseEvent move(QEvent::MouseMove, QPointF(slider->width() / 2, slider->height() / 2),
                     slider->mapToGlobal(QPointF(slider->width() / 2, slider->height() / 2)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &move);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, slider->height() / 2));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("seek ", 0), 0u);
    // Skips the five characters of "seek " to get at the number.
    double to = std::stod(sent[0].substr(5));
    // The middle of a 600 second film is 300, but the thumb's width and the grip point shift the
    // result with the style, hence the wide range.
    EXPECT_GT(to, 200);
    EXPECT_LT(to, 400);

    // A key moves the thumb by ten seconds and seeks once when let go.
    sent.clear();
    model->setNowPlaying(status(State::playing, 100, 600));
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(sent, std::vector<std::string>{"seek 110"});

    // The session ended during the drag: nothing is sent, and the drag is over.
    sent.clear();
    // Cleared before the drag is let go: the release must find no session and send nothing, but
    // still end the drag.
    sessionPresent = false;
    slider->setSliderDown(true);
    slider->setSliderPosition(500);
    slider->setSliderDown(false);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(c->scrub());
}

TEST_F(NowPlayingTest, TransportButtons) {
    auto* c = card();
    // Only a playing film offers pause. While it is buffering or loading the button shows play and
    // sends PLAY, as it does when paused.
    struct Case {
        State state;
        const char* symbol;
        const char* sent;
    } cases[] = {
        {State::playing, "pause.circle.fill", "PAUSE"},
        {State::paused, "play.circle.fill", "PLAY"},
        {State::buffering, "play.circle.fill", "PLAY"},
        {State::loading, "play.circle.fill", "PLAY"},
    };
    for (const auto& k : cases) {
        sent.clear();
        model->setNowPlaying(status(k.state, 5, 100));
        EXPECT_EQ(c->playPause()->property("symbol").toString(), k.symbol);
        QTest::mouseClick(c->playPause(), Qt::LeftButton);
        EXPECT_EQ(sent, std::vector<std::string>{k.sent});
    }
    sent.clear();
    QTest::mouseClick(c->back(), Qt::LeftButton);
    // One button is pressed with the mouse and the other with the Return key, so both ways are
    // covered.
    c->forward()->setFocus();
    QTest::keyClick(c->forward(), Qt::Key_Return);
    EXPECT_EQ(sent, (std::vector<std::string>{"skip -10", "skip 30"}));

    // Without a session a press does nothing.
    sent.clear();
    sessionPresent = false;
    for (auto* b : {c->back(), c->playPause(), c->forward()}) QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(sent.empty());
    for (auto* b : {c->back(), c->playPause(), c->forward()}) {
        // StrongFocus lets both Tab and a click reach the button. The buttons show symbols, so a
        // screen reader depends on the accessible name.
        EXPECT_EQ(b->focusPolicy(), Qt::StrongFocus);
        EXPECT_FALSE(b->accessibleName().isEmpty());
    }

    // The card's own default goes to the model's session, absent here: nothing happens.
    auto* plain = place<NowPlayingCard>(false);
    QTest::mouseClick(plain->playPause(), Qt::LeftButton);
    // Nothing is compared here: the steps pass if a press and a drag on a card with its default
    // hooks do no harm without a session.
    plain->slider()->setSliderDown(true);
    plain->slider()->setSliderPosition(10);
    plain->slider()->setSliderDown(false);
}

TEST_F(NowPlayingTest, QualityAndSubtitleRows) {
    MediaProbe probe = fullHD();
    choose(probe);
    auto s = status(State::playing, 1, 100);
    s.qualityLabel = "1080p \u00B7 6 Mbps";
    // Shown in whole megabits: 23.6 becomes "about 24 Mbps".
    s.networkMbps = 23.6;
    model->setNowPlaying(s);
    // Built after the status was set, so the cards have to pick up the present state and not wait
    // for the next change.
    auto* full = card(false);
    auto* compact = card(true);
    EXPECT_TRUE(full->qualityMenu()->isVisible());
    EXPECT_EQ(full->sending()->text(), "Sending 1080p \u00B7 6 Mbps \u00B7 your network delivers about 24 Mbps");
    EXPECT_TRUE(full->sending()->isVisible());
    EXPECT_TRUE(compact->qualityMenu()->isVisible());
    EXPECT_FALSE(compact->sending()->isVisible());
    EXPECT_FALSE(full->subtitleMenu()->isVisible()) << "no subtitle choices";
    probe.subtitles = {{"s0", "English", "eng", SubtitleTrack::Source::embedded(2)}};
    // The card is already on screen, so this also shows that the row appears when the probe
    // changes under it.
    model->setMediaProbe(probe);
    EXPECT_TRUE(full->subtitleMenu()->isVisible());

    NoMediaTools without;
    // The same probe once more: PATH changed without any signal, and this makes the cards look for
    // the tools again.
    model->setMediaProbe(probe);
    EXPECT_FALSE(full->qualityMenu()->isVisible());
    EXPECT_FALSE(full->subtitleMenu()->isVisible());
}

TEST_F(NowPlayingTest, ControlsReachTheTVOfARealCast) {
    const auto clip = dir.path() / "Clip.mp4";
    // Twenty seconds of small video: long enough for a seek to 15 seconds, and cheap to encode.
    ASSERT_EQ(test::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=duration=20:size=640x360:rate=10", "-c:v", "libx264", "-preset", "ultrafast",
                                "-pix_fmt", "yuv420p", clip.string()},
                               nullptr, 120),
              0);
    test::FakeMediaTV tv;
    CastDevice device = test::tv("tv-1", "Living Room");
    // The device is an ordinary test entry; its endpoint is replaced by that of the fake TV, so
    // the cast really connects to it.
    device.endpoint = tv.endpoint();
    model->setDevices({device});
    model->setSelectedDevice("tv-1");
    model->selectMode(CastMode::media);
    model->setMediaFile(clip);
    model->startCasting("tv-1");
    ASSERT_TRUE(runEventsUntil([&] { return model->phase() == AppModel::Phase::casting; }, 90));
    auto* c = place<NowPlayingCard>(false);
    // Casting can begin before the TV has reported a length, and the slider needs one before it
    // can be dragged.
    ASSERT_TRUE(runEventsUntil([&] { return model->nowPlaying() && model->nowPlaying()->duration > 0; }, 30));
    settle();

    c->slider()->setSliderDown(true);
    for (int tenth : {50, 100, 150}) c->slider()->setSliderPosition(tenth);
    c->slider()->setSliderDown(false);
    ASSERT_TRUE(tv.waitForCount("SEEK", 1));
    // The last position, 150 tenths, reaches the TV as 15.0 seconds; 50 and 100 on the way must
    // not be sent.
    EXPECT_EQ(tv.payloads("SEEK").front()["currentTime"], 15.0);

    // The button sends PAUSE only while playing, and the seek may have put the TV in another state
    // for a moment.
    ASSERT_TRUE(runEventsUntil([&] { return model->nowPlaying()->state == State::playing; }, 30));
    QTest::mouseClick(c->playPause(), Qt::LeftButton);
    ASSERT_TRUE(tv.waitForEvent("PAUSE"));
    // Counted after the PAUSE has arrived, so a second seek sent before it would have shown up by
    // now.
    EXPECT_EQ(tv.eventCount("SEEK"), 1u) << "one release, one seek";

    model->toggleCasting();
    EXPECT_TRUE(tv.waitForEvent("STOP"));
    // The session is let go some time after the TV was told to stop, so its end is waited for.
    EXPECT_TRUE(runEventsUntil([&] { return !model->mediaSession(); }, 30));
}

TEST_F(NowPlayingTest, ModeDetailHostsTheChooserThenTheCard) {
    installMediaViews(*context);
    model->setMode(CastMode::media);
    auto* detail = place<ModeDetail>(false);
    auto* chooser = detail->findChild<MediaChooser*>();
    auto* nowPlaying = detail->findChild<NowPlayingCard*>();
    // Both views exist from the start; which one is visible is decided by whether there is a
    // status.
    ASSERT_TRUE(chooser && nowPlaying);
    EXPECT_TRUE(chooser->isVisible());
    EXPECT_FALSE(nowPlaying->isVisible());
    // A status alone swaps the two views; no cast is running here.
    model->setNowPlaying(status(State::playing, 1, 10));
    EXPECT_FALSE(chooser->isVisible());
    EXPECT_TRUE(nowPlaying->isVisible());
    // Both hooks must hold a function, as the buttons of the views ask for files through them.
    EXPECT_TRUE(model->dialogs.chooseMediaFile && model->dialogs.chooseSubtitleFile);
}

}  // namespace
}  // namespace mira
