// Media mode of the model: the audio track in the user's language, the subtitle file beside the
// video and the default subtitle, the settings the choices write, the note under the file, what
// a media cast is started with, the session's reports, and a whole cast of a file to the fake TV
// with the subtitle, size and quality choices reaching it while it plays.
#include <gtest/gtest.h>

#include <fstream>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/FakeMediaTV.h"
#include "ModelTestKit.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {
namespace {

using nlohmann::json;
using test::FakeMediaTV;
using test::runEventsUntil;
using test::TempDir;
using Phase = AppModel::Phase;
using State = MediaPlayerSession::Status::State;

// Exercises the model's media mode from choosing a file to stopping the cast. Each test builds a
// real AppModel on a faked platform, feeds it settings, locale variables, files or a hand-made
// probe, and reads back its choices, texts and stored settings. The tests that cast do so to a
// FakeMediaTV, and the fixture records what each cast was given and a weak handle on its session.
// Results that arrive later through the event loop are waited for with runEventsUntil, because the
// model's state moves on only while events are handled. A cast still running at the end is
// stopped, and its session must be gone before the model is released.
MediaProbe::AudioTrack audio(int id, std::optional<std::string> language, std::string codec = "aac") {
    return {id, std::move(codec), 2, std::move(language), std::nullopt};
}

SubtitleTrack embedded(std::string id, std::optional<std::string> language, int stream) {
    return {std::move(id), id, std::move(language), SubtitleTrack::Source::embedded(stream)};
}

// A 1080p H.264 file with AAC sound in MP4, as the probe would describe it.
MediaProbe fullHD() {
    MediaProbe p;
    p.container = "mov,mp4,m4a,3gp,3g2,mj2";
    p.videoCodec = "h264";
    p.audioTracks = {audio(0, "eng"), audio(1, "fre")};
    p.duration = 60;
    p.width = 1920;
    p.height = 1080;
    // TheNoteUnderTheFile lowers both the frame size and this rate to get a file without a quality
    // ladder, so smaller values here could change the notes expected for the unmodified probe.
    p.bitRate = 5'000'000;
    return p;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // when the function returns. Binary mode keeps the line ends as given.
    std::ofstream(file, std::ios::binary) << text;
}

// A TV that takes the connection and never answers the launch: the media cast stays connecting.
FakeMediaTV::Options silentLaunch() {
    FakeMediaTV::Options o;
    o.launchReply = json(nullptr);
    return o;
}

// Fixture that adds to ModelTest a hook on session creation. Tests must build the model with
// make() here, not with makeModel(), or casts and sessions stay empty.
class MediaModeTest : public test::ModelTest {
protected:
    void TearDown() override {
        // toggleCasting() stops a cast in any phase but idle; called while idle it could start
        // one, hence the check. A test that failed half-way is cleaned up here too.
        if (model && model->phase() != Phase::idle) model->toggleCasting();
        // A session may need queued work to finish before it lets go of itself, so events keep
        // running during the wait, up to 30 seconds for each session.
        for (auto& weak : sessions)
            EXPECT_TRUE(runEventsUntil([&] { return weak.expired(); }, 30)) << "a session outlived its test";
        // The base class releases the model and drains the queue, so it comes last: the sessions
        // above are expected to end while the model still exists.
        test::ModelTest::TearDown();
    }

    std::shared_ptr<AppModel> make() {
        auto p = fake->platform();
        // The hook captures the fixture and fills its two vectors in step, so casts.back() and
        // sessions.back() belong to the same cast.
        p.mediaSessionMade = [this](const AppModel::MediaCast& cast, MediaPlayerSession& s) {
            casts.push_back(cast);
            // weak_from_this() gives an empty pointer unless a shared_ptr already owns the
            // session, so the hook has to run after that. A strong pointer here would keep the
            // session alive and make TearDown fail.
            sessions.push_back(s.weak_from_this());
        };
        model = AppModel::make(p);
        return model;
    }

    // The id "tv-1" is what the tests pass to startCasting(). Passing std::nullopt as castID gives
    // a TV without a cast id, for which the model falls back to "tv-1" as its key.
    CastDevice device(const Endpoint& endpoint, std::optional<std::string> castID = "00112233445566778899aabbccddeeff") {
        return {"tv-1", "Living Room", "Chromecast", endpoint, std::move(castID)};
    }

    // Null both when no cast was made and when the latest session has already gone, so callers
    // check the result before using it.
    std::shared_ptr<MediaPlayerSession> current() { return sessions.empty() ? nullptr : sessions.back().lock(); }

    // Payloads of the sent events of one type, in the order they were sent. The result is a copy,
    // so later events do not show up in it.
    std::vector<std::map<std::string, std::string>> events(const std::string& type) {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& e : fake->events)
            if (e.first == type) out.push_back(e.second);
        return out;
    }

    // Sets (or, with none, removes) environment variables until the test ends.
    void environment(std::initializer_list<test::ScopedEnvironment::Change> vars) {
        for (const auto& [name, value] : vars) env.set(name, value);
    }

    test::ScopedEnvironment env;
    TempDir files{"mira-media-"};
    std::vector<AppModel::MediaCast> casts;
    std::vector<std::weak_ptr<MediaPlayerSession>> sessions;
};

TEST_F(MediaModeTest, TheAudioTrackInTheUsersLanguage) {
    struct Case {
        const char* name;
        std::optional<std::string> languages, locale;  // LANGUAGE, LANG
        std::vector<MediaProbe::AudioTrack> tracks;
        // The expected track number. In each row the tracks' ids equal their positions, so the
        // table does not tell the two apart.
        int want;
    } cases[] = {
        {"one track", {}, "fr_FR.UTF-8", {audio(0, "fre")}, 0},
        {"no languages on the tracks", {}, "en_GB.UTF-8", {audio(0, {}), audio(1, {})}, 0},
        {"fre and eng for an English user", {}, "en_US.UTF-8", {audio(0, "fre"), audio(1, "eng")}, 1},
        {"a three-letter match before a two-letter one", {}, "en_US.UTF-8", {audio(0, "en"), audio(1, "eng")}, 1},
        {"the first preferred language first", "de:en", "de_DE.UTF-8", {audio(0, "eng"), audio(1, "deu")}, 1},
        {"any three-letter match before two letters", "de:en", "de_DE.UTF-8", {audio(0, "de"), audio(1, "eng")}, 1},
        {"no match", {}, "ja_JP.UTF-8", {audio(0, "fre"), audio(1, "eng")}, 0},
        // Matroska's usual bibliographic codes.
        {"fre for a French user", {}, "fr_FR.UTF-8", {audio(0, "eng"), audio(1, "fre")}, 1},
        {"ger for a German user", {}, "de_AT.UTF-8", {audio(0, "eng"), audio(1, "ger")}, 1},
        {"dut for a Dutch user", {}, "nl_NL.UTF-8", {audio(0, "eng"), audio(1, "dut")}, 1},
        {"cze for a Czech user", {}, "cs_CZ.UTF-8", {audio(0, "eng"), audio(1, "cze")}, 1},
        {"chi for a Chinese user", {}, "zh_CN.UTF-8", {audio(0, "eng"), audio(1, "chi")}, 1},
        {"the first preferred language, whatever its form", "fr:de", "fr_FR.UTF-8",
         {audio(0, "ger"), audio(1, "fra"), audio(2, "fre")}, 1},
        {"the C locale prefers nothing", "de", "C", {audio(0, "eng"), audio(1, "deu")}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // LC_ALL and LC_MESSAGES take precedence over LANG, so they are removed; otherwise the
        // locale of the machine running the tests would decide. An empty LANGUAGE entry in a row
        // removes that variable as well.
        environment({{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANGUAGE", c.languages},
                     {"LANG", c.locale}});
        MediaProbe probe = fullHD();
        probe.audioTracks = c.tracks;
        // Three-letter codes are tried for all preferred languages before two-letter ones: with
        // "de:en", tracks "de" and "eng" give 1, the English track. Among three-letter matches the
        // language order decides, then the track order: with "fr:de", tracks "ger", "fra" and
        // "fre" give 1, the first French one.
        EXPECT_EQ(AppModel::preferredAudioTrack(probe), c.want);
    }
    EXPECT_EQ(AppModel::preferredAudioTrack(std::nullopt), 0);
}

TEST_F(MediaModeTest, TheSubtitleFileBesideTheVideoAndTheDefaultChoice) {
    // A file the probe cannot read: the subtitle set-up still runs, on the file beside it.
    auto movie = files.path() / "Movie.mkv";
    writeText(movie, "not a video");
    // Both subtitle files share the video's base name, yet the .vtt is the one expected and the
    // list of choices holds that single entry.
    writeText(files.path() / "Movie.vtt", "WEBVTT\n");
    writeText(files.path() / "Movie.ass", "[Script Info]\n");
    struct Case {
        std::optional<bool> wanted;
        std::optional<std::string> choice;
    } cases[] = {{true, "ext"}, {false, std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted ? (*c.wanted ? "wanted" : "not wanted") : "never said");
        // The stored settings outlive each round's model, so every round sets or removes the key
        // itself. A missing key is a third state, and like false it leaves the subtitle off.
        if (c.wanted)
            settings().set("subtitlesWanted", *c.wanted);
        else
            settings().remove("subtitlesWanted");
        auto m = make();
        // An audio track set before the file shows the reset: setMediaFile() must put it back to 0
        // before it returns, as the next check runs without handling events.
        m->setMediaAudioTrack(3);
        m->setMediaFile(movie);
        EXPECT_EQ(m->mediaAudioTrack(), 0);
        // The set-up goes on after setMediaFile() has returned. The checks below do not wait
        // again, so the default choice must be in place by the time the file appears.
        ASSERT_TRUE(runEventsUntil([&] { return m->mediaSubtitleFile().has_value(); }, 60));
        EXPECT_EQ(m->mediaSubtitleFile(), files.path() / "Movie.vtt");
        EXPECT_FALSE(m->mediaProbe());
        EXPECT_EQ(m->mediaSubtitle(), c.choice);
        // The automatic choice never changes the wish.
        EXPECT_EQ(settings().boolean("subtitlesWanted"), c.wanted);
        auto choices = m->subtitleChoices();
        ASSERT_EQ(choices.size(), 1u);
        EXPECT_EQ(choices[0], (SubtitleTrack{"ext", "Movie.vtt", std::nullopt,
                                             SubtitleTrack::Source::file(files.path() / "Movie.vtt")}));
    }
}

TEST_F(MediaModeTest, TheDefaultEmbeddedSubtitleFollowsTheLocale) {
    settings().set("subtitlesWanted", true);
    struct Case {
        const char* locale;
        std::vector<SubtitleTrack> tracks;
        std::optional<std::string> want;
    } cases[] = {
        {"de_DE.UTF-8", {embedded("s0", "en", 0), embedded("s1", "de", 1)}, "s1"},
        {"ja_JP.UTF-8", {embedded("s0", "en", 0), embedded("s1", "de", 1)}, "s0"},
        {"C", {embedded("s0", "en", 0), embedded("s1", std::nullopt, 1)}, "s1"},
        {"de_DE.UTF-8", {}, std::nullopt},
    };
    auto m = make();
    m->setDemoMedia(true);  // the probe is set by hand
    auto movie = files.path() / "Film.mkv";
    m->setMediaFile(movie);
    // A subtitle file chosen for an earlier video is dropped.
    m->setMediaSubtitleFile(files.path() / "Other.srt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        environment({{"LC_ALL", c.locale}});
        MediaProbe probe = fullHD();
        probe.subtitles = c.tracks;
        m->setMediaProbe(probe);
        // Called by hand once the probe is in place, since the choice is made from its tracks.
        // Nothing is written beside Film.mkv, which leaves the embedded tracks as candidates.
        // German picks "s1" by its language, Japanese matches nothing and gets the first, "s0",
        // and the C locale gets the track without a language.
        m->setUpSubtitles(movie);
        EXPECT_FALSE(m->mediaSubtitleFile());
        // One model serves all rounds, so each result also has to replace the previous round's
        // choice; the last round, with no tracks, must clear "s1" again.
        EXPECT_EQ(m->mediaSubtitle(), c.want);
        EXPECT_EQ(settings().boolean("subtitlesWanted"), true);
    }
}

TEST_F(MediaModeTest, ChoicesAndTheSettingsTheyWrite) {
    auto m = make();
    m->setDemoMedia(true);
    MediaProbe probe = fullHD();
    probe.subtitles = {embedded("s0", "en", 0)};
    m->setMediaProbe(probe);

    m->setMediaSubtitle("s0");
    EXPECT_EQ(settings().boolean("subtitlesWanted"), true);
    // With the key removed, a second write would be visible: had the repeated choice been stored,
    // contains() would be true.
    settings().remove("subtitlesWanted");
    m->setMediaSubtitle("s0");  // already chosen: nothing
    EXPECT_FALSE(settings().contains("subtitlesWanted"));
    m->setMediaSubtitle(std::nullopt);
    // Turning subtitles off stores false instead of removing the key, which keeps a refusal apart
    // from never having chosen.
    EXPECT_EQ(settings().boolean("subtitlesWanted"), false);

    m->setMediaQuality(MediaQuality::p720);
    // The step is stored as text, so changing these names would leave settings saved earlier
    // without a match.
    EXPECT_EQ(settings().string("mediaQuality"), "p720");
    settings().remove("mediaQuality");
    m->setMediaQuality(MediaQuality::p720);  // the same: nothing
    EXPECT_FALSE(settings().contains("mediaQuality"));

    m->setSubtitleScale(1.5);
    settings().remove("subtitleScale");
    m->setSubtitleScale(1.5);  // the same is still saved
    EXPECT_EQ(settings().number("subtitleScale"), 1.5);

    // A subtitle file chosen by hand, while nothing is cast.
    auto srt = files.path() / "Mine.srt";
    std::optional<std::filesystem::path> asked;
    bool activated = false;
    // The dialogs are replaceable functions, so no window opens. These ones capture locals by
    // reference and must not be called after the test body ends.
    m->dialogs.activate = [&] { activated = true; };
    m->dialogs.chooseSubtitleFile = [&](const std::optional<std::filesystem::path>& folder) {
        asked = folder;
        return std::optional(srt);
    };
    m->setMediaFile(files.path() / "Film.mkv");
    m->chooseSubtitleFile();
    EXPECT_TRUE(activated);
    // The panel is asked to open in the folder of the current video, which is why setMediaFile()
    // comes before chooseSubtitleFile().
    EXPECT_EQ(asked, files.path());
    // Mine.srt is never created, so the path is taken here as the dialog returned it. Choosing a
    // file also selects it and stores the wish for subtitles.
    EXPECT_EQ(m->mediaSubtitleFile(), srt);
    EXPECT_EQ(m->mediaSubtitle(), "ext");
    EXPECT_EQ(settings().boolean("subtitlesWanted"), true);
    // Cancelled: nothing changes.
    m->dialogs.chooseSubtitleFile = [](const std::optional<std::filesystem::path>&) {
        return std::optional<std::filesystem::path>();
    };
    // Off is chosen first so that a cancelled panel has something to disturb: the remembered file
    // must stay, and it must not be switched on again.
    m->setMediaSubtitle(std::nullopt);
    m->chooseSubtitleFile();
    EXPECT_EQ(m->mediaSubtitleFile(), srt);
    EXPECT_FALSE(m->mediaSubtitle());
}

TEST_F(MediaModeTest, TheNoteUnderTheFile) {
    if (!MediaProbe::tool("ffmpeg") || !MediaProbe::tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    auto m = make();
    m->setDemoMedia(true);
    EXPECT_FALSE(m->mediaPlaybackNote());

    MediaProbe small = fullHD();  // 720p and light: no conversion step
    small.width = 1280;
    small.height = 720;
    small.bitRate = 2'000'000;
    MediaProbe song;
    song.container = "flac";
    song.audioTracks = {audio(0, {}, "flac")};
    struct Case {
        const char* name;
        MediaProbe probe;
        MediaQuality quality;
        int track;
        // Notes for the same choice with the conversion tools found and without them. Both tracks
        // of fullHD() are AAC, so in the second-track rows it is the choice of track 1, not its
        // codec, that calls for conversion.
        std::optional<std::string> withTools, withoutTools;
    } cases[] = {
        {"auto with a ladder", fullHD(), MediaQuality::automatic, 0,
         "Auto starts at the best quality and lowers it by itself if your TV or Wi-Fi can't keep up",
         "Plays in original quality"},
        {"a chosen step", fullHD(), MediaQuality::p720, 0,
         "Miravellon converts the video to 720p \u00B7 3 Mbps while it plays", "Plays in original quality"},
        {"original", fullHD(), MediaQuality::original, 0, "Plays in original quality", "Plays in original quality"},
        {"the second audio track", fullHD(), MediaQuality::original, 1,
         "Miravellon will optimize the selected audio track for your TV automatically; video stays original",
         "Your TV can't play the selected audio track in this file"},
        {"auto without a ladder", small, MediaQuality::automatic, 1,
         "Miravellon will optimize the selected audio track for your TV automatically; video stays original",
         "Your TV can't play the selected audio track in this file"},
        {"a song the TV cannot play", song, MediaQuality::automatic, 0,
         "Miravellon will optimize FLAC sound for your TV automatically; video stays original",
         "Your TV can't play FLAC sound in this file"},
    };
    // Runs the whole table on the one model. Probe, quality and track are set again for each row,
    // because the model keeps the values of the row before.
    auto check = [&](bool tools) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            m->setMediaProbe(c.probe);
            m->setMediaQuality(c.quality);
            m->setMediaAudioTrack(c.track);
            EXPECT_EQ(m->mediaPlaybackNote(), tools ? c.withTools : c.withoutTools);
        }
    };
    check(true);
    // Without the tools (no folder on the search path holds them).
    TempDir empty;
    // The model is the same as in the first pass, so the note has to follow the search path as it
    // is now, not what was found when the model was made.
    environment({{"PATH", empty.path().string()}});
    if (MediaProbe::tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is installed outside the search path";
    check(false);
}

TEST_F(MediaModeTest, WhatAMediaCastStartsWith) {
    FakeMediaTV tv(silentLaunch());
    auto movie = files.path() / "Movie.mp4";
    auto other = files.path() / "Other.mp4";
    writeText(movie, "movie");
    writeText(other, "other");
    auto m = make();
    m->setDemoMedia(true);
    m->setMediaFile(movie);
    MediaProbe probe = fullHD();
    probe.subtitles = {embedded("s0", "en", 0)};
    m->setMediaProbe(probe);
    m->setMediaAudioTrack(1);
    m->setMediaSubtitleFile(files.path() / "Movie.srt");
    m->setMediaSubtitle("ext");
    m->setSubtitleScale(1.25);
    struct Case {
        const char* name;
        std::filesystem::path file;
        MediaQuality chosen;
        std::optional<std::string> castID;
        // Expected:
        MediaQuality quality;
        bool knowsTheFile;  // probe, subtitle tracks and choice
        // The TV's cast id when it has one, otherwise the device id: the rows without a castID
        // expect "tv-1".
        std::string tvKey;
    } cases[] = {
        {"a step the file does not have", movie, MediaQuality::p2160, "00112233445566778899aabbccddeeff",
         MediaQuality::original, true, "00112233445566778899aabbccddeeff"},
        {"a step it has", movie, MediaQuality::p720, std::nullopt, MediaQuality::p720, true, "tv-1"},
        {"another file", other, MediaQuality::p2160, std::nullopt, MediaQuality::p2160, false, "tv-1"},
    };
    // For the 1080p movie a 2160p step does not exist, so the cast falls back to original, while
    // 720p is kept. For the other file the model has no probe to judge by, so 2160p is passed on
    // as chosen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m->setMediaQuality(c.chosen);
        auto dev = device(tv.endpoint(), c.castID);
        // The file is an argument of its own and may differ from the one given to setMediaFile();
        // the last row uses that.
        m->beginMedia(c.file, dev);
        ASSERT_FALSE(casts.empty());
        // The hook has already run by the time beginMedia() returns. The reference is good until
        // the next cast is recorded, as push_back may move the elements.
        const auto& cast = casts.back();
        EXPECT_EQ(cast.file, c.file);
        EXPECT_EQ(cast.quality, c.quality);
        // The audio track and the subtitle size go along whatever the file, whereas the probe and
        // the subtitles go along just for the file they describe.
        EXPECT_EQ(cast.audioTrack, 1);
        EXPECT_EQ(cast.tvKey, c.tvKey);
        EXPECT_EQ(cast.subtitleScale, 1.25);
        EXPECT_EQ(cast.probe.has_value(), c.knowsTheFile);
        if (c.knowsTheFile) {
            EXPECT_EQ(cast.subtitles, m->subtitleChoices());
            EXPECT_EQ(cast.activeSubtitle, "ext");
        } else {
            EXPECT_TRUE(cast.subtitles.empty());
            EXPECT_FALSE(cast.activeSubtitle);
        }
        EXPECT_EQ(m->phase(), Phase::connecting);
        EXPECT_EQ(m->statusText(), "Opening " + c.file.filename().string() + " on Living Room\u2026");
        EXPECT_EQ(m->castingDeviceName(), "Living Room");
        // Stopping brings the model back to idle at once, so the next row starts from the same
        // state.
        m->toggleCasting();
        EXPECT_EQ(m->phase(), Phase::idle);
    }
}

TEST_F(MediaModeTest, TheSessionsReports) {
    FakeMediaTV tv(silentLaunch());
    auto movie = files.path() / "Movie.mp4";
    writeText(movie, "movie");
    auto m = make();
    m->setDemoMedia(true);
    m->setMediaFile(movie);
    m->setMediaProbe(fullHD());
    m->setMediaQuality(MediaQuality::original);  // served as it is: no conversion to report
    m->setDevices({device(tv.endpoint())});
    m->setMode(CastMode::media);
    m->startCasting("tv-1");
    ASSERT_EQ(m->phase(), Phase::connecting);
    // A strong handle, so that reports can still be sent after the model has dropped the session.
    // It has to be released before TearDown, which waits for the session to expire.
    auto session = current();
    ASSERT_TRUE(session);
    // Unanswered, the session has nothing to report: every report below is made up here.
    test::drainEvents(0.2);

    // Plays the session's part by calling its status callback, then handles events until the model
    // shows exactly this status. runEventsUntil handles events once before its first check, so a
    // report equal to the last one gets a turn as well.
    auto report = [&](State state, std::optional<std::string> notice = {}, std::optional<std::string> from = {}) {
        MediaPlayerSession::Status s;
        s.state = state;
        s.title = "Movie";
        s.position = 12;
        s.convertedFrom = std::move(from);
        s.qualityLabel = "720p";
        s.notice = std::move(notice);
        session->onStatus(s);
        EXPECT_TRUE(runEventsUntil([&] { return m->nowPlaying() == s; }));
    };
    report(State::loading);
    EXPECT_EQ(m->phase(), Phase::connecting);
    EXPECT_EQ(m->statusText(), "Opening Movie.mp4 on Living Room\u2026");
    report(State::converting, {}, "HEVC video");
    EXPECT_EQ(m->statusText(), "Optimizing HEVC video for Living Room\u2026");
    // Without a convertedFrom text, the status line speaks of "the file" instead of naming the
    // format.
    report(State::converting);
    EXPECT_EQ(m->statusText(), "Optimizing the file for Living Room\u2026");
    // Buffering already counts as a started cast: the phase moves to casting and the text says
    // playing, whereas loading and converting stay in connecting.
    report(State::buffering);
    EXPECT_EQ(m->phase(), Phase::casting);
    EXPECT_EQ(m->statusText(), "Playing on Living Room");
    ASSERT_TRUE(m->castStarted());

    // Each new quality notice is reported once.
    report(State::playing, "Lowered to 720p");
    report(State::playing, "Lowered to 720p");
    report(State::playing, "Raised to 1080p");
    // Three playing reports carry two different notices, the first one twice in a row, so two
    // events are expected. The earlier reports had no notice and add none.
    auto changes = events("media.qualityChanged");
    ASSERT_EQ(changes.size(), 2u);
    // The "size" entry matches the 1080 rows of the probe, not the step now playing.
    EXPECT_EQ(changes[0], (std::map<std::string, std::string>{{"tv", "Chromecast"}, {"to", "720p"}, {"size", "1080p"}}));

    // After the user's stop, the stopped session's reports change nothing.
    m->toggleCasting();
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_FALSE(m->nowPlaying());
    MediaPlayerSession::Status late;
    late.state = State::playing;
    session->onStatus(late);
    session->onEnded(std::string("late"));
    // The expected outcome is that nothing changes, so there is no condition to wait for; events
    // run for a fixed time to give the late reports their chance.
    test::drainEvents(0.2);
    EXPECT_FALSE(m->nowPlaying());
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_FALSE(m->lastError());
    session.reset();
}

TEST_F(MediaModeTest, AWholeCastOfAFile) {
    if (!MediaProbe::tool("ffmpeg") || !MediaProbe::tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    auto clip = files.path() / "Clip.mp4";
    // H.264 with AAC in MP4 can be sent in original quality, as the second cast expects, and at
    // 1920x1080 there is a real 720p step below it. An exit code of 0 means the clip was written.
    ASSERT_EQ(test::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=duration=2:size=1920x1080:rate=10", "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                                "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()},
                               nullptr, 120),
              0);
    writeText(files.path() / "Clip.srt", "1\n00:00:00,000 --> 00:00:02,000\nHello\n");
    // Without this wish the subtitle beside the clip would be found but left off, and the wait for
    // "ext" below would time out.
    settings().set("subtitlesWanted", true);
    FakeMediaTV tv;
    auto m = make();
    m->setDevices({device(tv.endpoint())});
    m->selectMode(CastMode::media);
    m->dialogs.chooseMediaFile = [&] { return std::optional(clip); };

    // No file yet: the open panel asks for one, and the cast begins with it at once.
    m->startCasting("tv-1");
    EXPECT_EQ(m->mediaFile(), clip);
    ASSERT_EQ(m->phase(), Phase::connecting);
    ASSERT_TRUE(runEventsUntil([&] { return m->phase() == Phase::casting; }, 90));
    EXPECT_EQ(m->statusText(), "Playing on Living Room");
    ASSERT_TRUE(m->nowPlaying());
    EXPECT_EQ(m->nowPlaying()->title, "Clip");
    m->toggleCasting();
    EXPECT_EQ(m->phase(), Phase::idle);
    EXPECT_FALSE(m->nowPlaying());
    ASSERT_TRUE(tv.waitForEvent("STOP"));

    // The model's own probe: the subtitle file beside the clip is on.
    ASSERT_TRUE(runEventsUntil([&] { return m->mediaSubtitle() == "ext"; }, 60));
    ASSERT_TRUE(m->mediaProbe());
    EXPECT_EQ(m->mediaProbe()->width, 1920);
    m->setMediaQuality(MediaQuality::original);
    // Without an id the cast goes to the TV used before, which the second LOAD on the same fake
    // confirms.
    m->startCasting();
    ASSERT_TRUE(runEventsUntil([&] { return m->phase() == Phase::casting; }, 90));
    auto loads = tv.payloads("LOAD");
    // Each cast so far has sent one LOAD, so index 1 is the second cast, the one begun with the
    // probe, the subtitle and original quality known.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1]["media"]["contentType"], "video/mp4");
    ASSERT_TRUE(loads[1]["media"].contains("tracks")) << loads[1].dump();
    EXPECT_EQ(loads[1]["media"]["tracks"].size(), 1u);
    EXPECT_EQ(loads[1]["activeTrackIds"].size(), 1u);

    // While it plays: the size and "Off" restyle the text track, a lower step restarts the stream.
    size_t edits = tv.eventCount("EDIT_TRACKS_INFO");
    m->setSubtitleScale(1.5);
    ASSERT_TRUE(runEventsUntil([&] { return tv.eventCount("EDIT_TRACKS_INFO") > edits; }, 30));
    // The size change has been waited for before Off is sent, so the two edits are counted one
    // after the other: above edits, then above edits + 1.
    m->setMediaSubtitle(std::nullopt);
    EXPECT_EQ(settings().boolean("subtitlesWanted"), false);
    ASSERT_TRUE(runEventsUntil([&] { return tv.eventCount("EDIT_TRACKS_INFO") > edits + 1; }, 30));
    // Off is sent as an empty list of active tracks, which is not the same as leaving the field
    // out.
    EXPECT_EQ(tv.payloads("EDIT_TRACKS_INFO").back()["activeTrackIds"], json::array());
    m->setMediaQuality(MediaQuality::p720);
    // Two casts gave two LOADs, so the third is the restart at 720p. Its content type is that of
    // an HLS playlist, in place of the MP4 file served before.
    ASSERT_TRUE(runEventsUntil([&] { return tv.eventCount("LOAD") == 3; }, 90));
    EXPECT_EQ(tv.payloads("LOAD")[2]["media"]["contentType"], "application/x-mpegurl");

    // A subtitle file cannot be added while it plays.
    m->dialogs.chooseSubtitleFile = [&](const std::optional<std::filesystem::path>&) {
        return std::optional(files.path() / "Other.srt");
    };
    m->chooseSubtitleFile();
    EXPECT_EQ(m->lastError(), "Stop casting to add a subtitle file, then cast again.");
    // Turning the subtitle off earlier did not forget its file, and the refused one must not
    // replace it.
    EXPECT_EQ(m->mediaSubtitleFile(), files.path() / "Clip.srt");

    m->toggleCasting();
    EXPECT_EQ(m->phase(), Phase::idle);
    // Two STOPs, one for each toggleCasting(); the restart at 720p is not expected to send one of
    // its own.
    EXPECT_TRUE(runEventsUntil([&] { return tv.eventCount("STOP") == 2; }, 30));
}

}  // namespace
}  // namespace mira
