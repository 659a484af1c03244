// Media mode: the chosen file and what is known of it, the audio track and default subtitle,
// subtitles prepared in the background, subtitle and quality changes passed to the running
// session, the note under the file, the open panels, and the start of a media cast with the
// handler that turns the session's reports into the model's state. Main thread only, except
// probing, which runs on a background queue.
#include <algorithm>
#include <fstream>

#include "App/AppModel.h"
#include "Media/SubtitleStore.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/LanguageTable.h"
#include "Platform/Runtime/Locale.h"

namespace mira {

namespace {

// Carries a media file from choice to playback. A new file is probed in the background, and the
// answer fills in the probe, the audio track and the subtitles, in that order. beginMedia copies
// that state into a session, whose reports then drive the phase, the status text and what is
// playing. Answers return through weak references and are dropped when the file or session is no
// longer the current one. Later changes to subtitle, size or quality are forwarded to a session if
// one exists.
bool readableFile(const std::filesystem::path& p) {
    // With an error code the check returns false for a missing path instead of throwing. Opening
    // the file then finds what the type check cannot, such as missing read permission.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    std::ifstream in(p, std::ios::binary);
    return bool(in);
}

using State = MediaPlayerSession::Status::State;

}  // namespace

const AppModel::OpenPanel& AppModel::mediaPanel() {
    static const OpenPanel panel{
        {"mkv", "webm", "avi", "wmv", "flv", "ts", "m2ts", "mts", "vob", "mpg", "mpeg", "3gp", "ogv", "flac", "wma",
         "ape", "dts", "ac3", "eac3", "mka", "opus", "ogg", "oga", "aiff", "aif", "alac", "wav", "amr", "m4b", "caf",
         "wv", "tta", "mp2"},
        {"video/*", "audio/*", "image/*"},
        "Choose a video, song or photo to play on the TV",
        "Choose"};
    return panel;
}

const AppModel::OpenPanel& AppModel::subtitlePanel() {
    static const OpenPanel panel{{"srt", "vtt", "ass", "ssa", "sub"}, {}, "Choose a subtitle file for this video", ""};
    return panel;
}

bool AppModel::mediaToolsFound() const {
    // A platform hook, when set, decides alone; otherwise both programs must be found.
    if (platform_.mediaToolsFound) return platform_.mediaToolsFound();
    return MediaProbe::tool("ffmpeg") && MediaProbe::tool("ffprobe");
}

// ---- The chosen file

void AppModel::mediaFileWritten(bool changed) {
    // Choosing the same file again keeps its probe, audio track and subtitles.
    if (changed) probeMediaFile();
}

void AppModel::probeMediaFile() {
    if (demoMedia_) return;
    // What was known of the previous file is cleared at once, even when no file follows, so it is
    // not shown for the new one while the probe runs.
    setMediaProbe(std::nullopt);
    setMediaAudioTrack(0);
    if (!mediaFile()) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    Queue::global(Priority::userInitiated)->async([weak, url = *mediaFile()] {
        auto result = MediaProbe::probe(url);
        onMain(weak, [url, result = std::move(result)](AppModel& m) {
            // The user chose another file meanwhile.
            if (m.mediaFile() != url) return;
            m.setMediaProbe(result);
            m.setMediaAudioTrack(preferredAudioTrack(result));
            // Comes after setMediaProbe because the subtitle choices are read from the stored
            // probe. It runs even when the probe failed, since a subtitle file beside the video
            // can still be used.
            m.setUpSubtitles(url);
        });
    });
}

int AppModel::preferredAudioTrack(const std::optional<MediaProbe>& probe) {
    // Track 0 is the answer without a probe, with fewer than two tracks, and when no language
    // matches.
    if (!probe || probe->audioTracks.size() < 2) return 0;
    auto preferred = Locale::preferredLanguages();
    // Every three-letter code before any two-letter one. Both three-letter forms count: tracks
    // are tagged "fre" or "ger" as often as "fra" or "deu".
    std::vector<std::string> candidates;
    const LanguageTable& table = LanguageTable::system();
    for (const auto& id : preferred)
        if (auto code = Locale::languageCode(id)) {
            if (auto alpha3 = table.alpha3(*code)) candidates.push_back(*alpha3);
            if (auto alpha3B = table.alpha3B(*code)) candidates.push_back(*alpha3B);
        }
    for (const auto& id : preferred)
        if (auto code = Locale::languageCode(id)) candidates.push_back(*code);
    // The user's order of languages outranks the order of tracks. With German before English, the
    // candidates start "deu", "ger", so a file with "eng" as track 0 and "ger" as track 1 gives 1.
    for (const auto& candidate : candidates)
        for (const auto& track : probe->audioTracks)
            if (track.language == candidate) return track.id;
    return 0;
}

// ---- Subtitles

std::vector<SubtitleTrack> AppModel::subtitleChoices() const {
    std::vector<SubtitleTrack> out;
    if (mediaProbe()) out = mediaProbe()->subtitles;
    // The separate file comes last under the fixed id "ext", by which setUpSubtitles and
    // chooseSubtitleFile select it.
    if (mediaSubtitleFile())
        out.push_back({"ext", mediaSubtitleFile()->filename().string(), std::nullopt,
                       SubtitleTrack::Source::file(*mediaSubtitleFile())});
    return out;
}

void AppModel::setUpSubtitles(const std::filesystem::path& video) {
    // While this is set, mediaSubtitleWritten does not save the change as the user's wish. Without
    // it, clearing the subtitle below could store false just before subtitlesWanted is read.
    settingSubtitleDefault_ = true;
    std::optional<std::filesystem::path> sidecar;
    // For "Film.mkv" this tries "Film.srt", "Film.vtt" and "Film.ass" in the same folder and takes
    // the first that can be read.
    for (const char* ext : {"srt", "vtt", "ass"}) {
        auto candidate = video;
        candidate.replace_extension(ext);
        if (readableFile(candidate)) {
            sidecar = candidate;
            break;
        }
    }
    setMediaSubtitleFile(sidecar);
    setMediaSubtitle(std::nullopt);
    if (defaults_.boolean(SettingsKey::subtitlesWanted).value_or(false)) {
        auto choices = subtitleChoices();
        auto language = Locale::currentLanguageCode();
        // The file beside the video goes first, then a track in the system language, then the
        // first choice. With tracks "en" and "hi", a Hindi system picks the second and a French
        // one the first; an empty list picks none.
        auto pick = std::find_if(choices.begin(), choices.end(), [](const SubtitleTrack& t) { return t.id == "ext"; });
        if (pick == choices.end())
            pick = std::find_if(choices.begin(), choices.end(),
                                [&](const SubtitleTrack& t) { return t.language == language; });
        if (pick == choices.end()) pick = choices.begin();
        setMediaSubtitle(pick == choices.end() ? std::nullopt : std::optional(pick->id));
    }
    prewarmSubtitles();
    settingSubtitleDefault_ = false;
}

void AppModel::prewarmSubtitles() {
    if (!mediaFile() || !mediaToolsFound()) return;
    SubtitleStore::prewarm(*mediaFile(), subtitleChoices());
}

void AppModel::mediaSubtitleWritten(bool changed) {
    if (!changed) return;
    // Only whether subtitles are on is remembered, not which track, so the wish carries over to
    // files with other tracks.
    if (!settingSubtitleDefault_) defaults_.set(SettingsKey::subtitlesWanted, mediaSubtitle().has_value());
    if (mediaSession_) mediaSession_->setSubtitle(mediaSubtitle());
}

// Also an unchanged size is passed on.
void AppModel::subtitleScaleWritten(bool) {
    if (mediaSession_) mediaSession_->setSubtitleScale(subtitleScale());
}

void AppModel::mediaQualityWritten(bool changed) {
    if (changed && mediaSession_) mediaSession_->setQuality(mediaQuality());
}

// ---- Open panels

void AppModel::chooseMediaFile() {
    if (dialogs.activate) dialogs.activate();
    if (!dialogs.chooseMediaFile) return;
    if (auto file = dialogs.chooseMediaFile()) setMediaFile(*file);
}

void AppModel::chooseSubtitleFile() {
    std::optional<std::filesystem::path> folder;
    if (mediaFile()) folder = mediaFile()->parent_path();
    if (dialogs.activate) dialogs.activate();
    if (!dialogs.chooseSubtitleFile) return;
    auto file = dialogs.chooseSubtitleFile(folder);
    if (!file) return;
    // A session receives its list of subtitles when it is made, so a new file cannot join it. The
    // model is left unchanged apart from the message.
    if (mediaSession_) {
        setLastError("Stop casting to add a subtitle file, then cast again.");
        return;
    }
    // The file is set first because "ext" is among the choices only once there is one.
    setMediaSubtitleFile(*file);
    setMediaSubtitle("ext");
    prewarmSubtitles();
}

// ---- The note under the file

std::optional<std::string> AppModel::mediaPlaybackNote() const {
    if (!mediaProbe()) return std::nullopt;
    const MediaProbe& probe = *mediaProbe();
    bool tools = mediaToolsFound();
    // Conversion of the picture needs the tools and a video track. A quality without a rung falls
    // through to the checks for direct play below.
    if (tools && probe.videoCodec) {
        if (mediaQuality() == MediaQuality::automatic && !probe.ladder().empty())
            return "Auto starts at the best quality and lowers it by itself if your TV or Wi-Fi can't keep up";
        // The rate is a whole-number division: 6'000'000 reads as 6 Mbps, and 2'500'000 as 2.
        if (auto rung = probe.rung(mediaQuality()))
            return "Miravellon converts the video to " + rung->name() + " \u00B7 " +
                   std::to_string(rung->bitRate / 1'000'000) + " Mbps while it plays";
    }
    if (probe.playsDirectly(mediaAudioTrack())) return "Plays in original quality";
    auto reason = probe.conversionReason(mediaAudioTrack());
    if (!reason) return std::nullopt;
    if (tools) return "Miravellon will optimize " + *reason + " for your TV automatically; video stays original";
    return "Your TV can't play " + *reason + " in this file";
}

// ---- A media cast

void AppModel::beginMedia(const std::filesystem::path& file, const CastDevice& device) {
    // What the model knows of the chosen file belongs to `file` only when it is that file.
    const bool sameFile = mediaFile() == file;
    MediaCast cast;
    cast.endpoint = device.endpoint;
    cast.file = file;
    cast.audioTrack = mediaAudioTrack();
    if (sameFile) cast.probe = mediaProbe();
    cast.quality = mediaQuality();
    // The chosen quality may not be offered for this file; the cast then uses the original, while
    // the user's setting stays as it was. Without a probe the choice is passed on unchecked.
    if (cast.probe) {
        auto choices = cast.probe->qualityChoices();
        if (std::find(choices.begin(), choices.end(), mediaQuality()) == choices.end())
            cast.quality = MediaQuality::original;
    }
    cast.tvKey = device.tvKey();
    if (sameFile) {
        cast.subtitles = subtitleChoices();
        cast.activeSubtitle = mediaSubtitle();
    }
    cast.subtitleScale = subtitleScale();

    auto session = MediaPlayerSession::make(cast.endpoint, cast.file, cast.audioTrack, cast.probe, cast.quality,
                                            cast.tvKey, cast.subtitles, cast.activeSubtitle, cast.subtitleScale);
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The session holds the callbacks, so a strong pointer to it inside them would keep it alive
    // for good.
    std::weak_ptr<MediaPlayerSession> reporter = session;
    // Reports are handed to the main thread and may arrive after another cast has begun. One from
    // a session that is no longer mediaSession_ fails this test and is ignored.
    auto current = [reporter](AppModel& m) {
        auto s = reporter.lock();
        return s && s == m.mediaSession_;
    };
    // Probe and quality are copied as the cast began with them, so a file or quality chosen later
    // does not alter what is reported about this cast.
    session->onStatus = [weak, current, device, probe = cast.probe, quality = cast.quality](
                            const MediaPlayerSession::Status& status) {
        onMain(weak, [current, device, probe, quality, status](AppModel& m) {
            if (!current(m)) return;
            m.setNowPlaying(status);
            if (status.state == State::converting)
                m.setStatusText("Optimizing " + status.convertedFrom.value_or("the file") + " for " + device.name +
                                "\u2026");
            bool running = status.state == State::playing || status.state == State::paused ||
                           status.state == State::buffering;
            // Only the first running report passes, as it changes the phase to casting. Later
            // moves between playing, paused and buffering do not record another start.
            if (running && m.phase() != Phase::casting) {
                m.setPhase(Phase::casting);
                if (!m.castStarted()) m.setCastStarted(Dispatch::wallNow());
                m.setStatusText("Playing on " + device.name);
                std::string audio = "none";
                // The track number is checked at both ends before it is used as an index; without
                // a probe or a matching track the codec is reported as "none".
                if (probe && m.mediaAudioTrack() >= 0 && size_t(m.mediaAudioTrack()) < probe->audioTracks.size())
                    audio = probe->audioTracks[size_t(m.mediaAudioTrack())].codec;
                m.attemptStarted({{"video", probe ? probe->videoCodec.value_or("none") : "none"},
                                  {"size", probe ? probe->resolutionName() : ""},
                                  {"audio", audio},
                                  {"quality", rawValue(quality)},
                                  {"sent", status.qualityLabel.value_or("as is")},
                                  {"subtitles", m.mediaSubtitle() ? "on" : "off"}});
            }
            // A status may repeat the same notice, so the event is sent only when the text differs
            // from the last one. A status without a notice leaves the remembered text alone.
            if (status.notice && status.notice != m.lastQualityNotice_) {
                m.lastQualityNotice_ = status.notice;
                if (m.platform_.sendEvent)
                    m.platform_.sendEvent("media.qualityChanged", {{"tv", device.model.value_or("unknown")},
                                                                   {"to", status.qualityLabel.value_or("")},
                                                                   {"size", probe ? probe->resolutionName() : ""}});
            }
        });
    };
    session->onEnded = [weak, current](const std::optional<std::string>& reason) {
        onMain(weak, [current, reason](AppModel& m) {
            if (current(m)) m.sessionEnded(reason);
        });
    };
    // Stored before start, because a report is accepted only from the session held here. From now
    // on reports of an earlier session are refused.
    mediaSession_ = session;
    // Forgotten for each cast, so the same notice counts as new in the next one.
    lastQualityNotice_.reset();
    attemptBegan("media", device);
    // Leaving the phase at connecting is what lets the first running report mark the cast as
    // started.
    setPhase(Phase::connecting);
    setLastError(std::nullopt);
    setCastingDeviceName(device.name);
    setStatusText("Opening " + file.filename().string() + " on " + device.name + "\u2026");
    startTicker();
    // The hook sees the session with its callbacks attached but not yet started.
    if (platform_.mediaSessionMade) platform_.mediaSessionMade(cast, *session);
    session->start();
}

}  // namespace mira
