// The screenshot renderer's demonstration state: two TVs, a cast with its statistics, and a
// film ready or playing in media mode. Fixed values only, so every picture is the same.
#include "App/AppModel.h"

namespace mira {

// Fills the model through its ordinary setters with constants, so the views have a full screen to
// draw without a TV or a film. applyDemoState passes demoDevices to setDemo, which sets mirror
// mode and either a running or an idle cast. applyDemoMedia then changes to media mode and adds
// demoFile, demoProbe and, when playing, demoStatus. It sets neither devices nor phase, so those
// stay as setDemo left them.
std::vector<CastDevice> AppModel::demoDevices() {
    auto tv = [](const char* id, const char* name, const char* model) {
        CastDevice d;
        d.id = id;
        d.name = name;
        d.model = model;
        d.endpoint = Endpoint::hostPort("127.0.0.1", 8009);
        return d;
    };
    return {tv("living", "Living Room TV", "Google TV Streamer"),
            tv("bedroom", "Bedroom TV", "Chromecast with Google TV")};
}

const std::filesystem::path& AppModel::demoFile() {
    static const std::filesystem::path file = "/Movies/Mountain Journey (2025) 4K.mkv";
    return file;
}

MediaProbe AppModel::demoProbe() {
    MediaProbe p;
    p.container = "matroska,webm";
    p.videoCodec = "hevc";
    // The ids equal the positions in the list: the model uses the chosen track as an id in
    // preferredAudioTrack and as an index in beginMedia.
    p.audioTracks = {{0, "eac3", 6, "eng", std::nullopt}, {1, "eac3", 6, "hin", std::nullopt}};
    p.duration = 6300;
    p.width = 3840;
    p.height = 2160;
    p.subtitles = {{"s0", "English", "en", SubtitleTrack::Source::embedded(0)},
                   {"s1", "Hindi", "hi", SubtitleTrack::Source::embedded(1)}};
    p.pictureSubtitles = 0;
    p.bitRate = 18'000'000;
    p.isHDR = false;
    return p;
}

MediaPlayerSession::Status AppModel::demoStatus() {
    MediaPlayerSession::Status s;
    s.state = MediaPlayerSession::Status::State::playing;
    // The duration repeats the one in demoProbe; 1520 of 6300 puts playback at about 24 percent.
    s.position = 1520;
    s.duration = 6300;
    s.title = "Mountain Journey (2025) 4K";
    s.qualityLabel = "1080p \u00B7 6 Mbps";
    s.networkMbps = 9.0;
    s.notice = "Switched to 1080p for smooth playback";
    return s;
}

void AppModel::applyDemoState(bool casting) { setDemo(demoDevices(), "living", casting); }

void AppModel::setDemo(std::vector<CastDevice> devices, const std::string& selected, bool casting) {
    // From here on nothing probes files or merges discovered TVs into the list.
    setDemoMedia(true);
    setMode(CastMode::mirror);
    setMediaFile(std::nullopt);
    setNowPlaying(std::nullopt);
    std::optional<std::string> name;
    // The name is copied out before the list is moved into the model. If no id matches, the status
    // text falls back to "TV".
    for (const auto& d : devices)
        if (d.id == selected) name = d.name;
    setDevices(std::move(devices));
    setSelectedDevice(selected);
    setScreenPermission(true);
    setShowOnboarding(false);
    setLastError(std::nullopt);
    if (casting) {
        setPhase(Phase::casting);
        setCastingDeviceName(name);
        setStatusText("Casting to " + name.value_or("TV"));
        CastSession::LiveStats stats;
        stats.fps = 60;
        stats.mbps = 8.4;
        stats.rttMs = 6.0;
        stats.width = 2560;
        stats.height = 1664;
        stats.audio = true;
        setStats(stats);
        // Start and present both derive from demoNow, so the elapsed time is 263 in every run,
        // whatever the real clock says.
        setCastStarted(demoNow - 263);
        setNow(demoNow);
    } else {
        setPhase(Phase::idle);
        setStatusText("Ready to cast");
        setStats(std::nullopt);
        setCastStarted(std::nullopt);
    }
    setQualityID(3);
    setSilentMac(true);
    setPrivacyMode(true);
}

void AppModel::applyDemoMedia(bool playing) {
    // Must precede setMediaFile: with the flag set, probeMediaFile returns before it can clear the
    // probe or start a real one.
    setDemoMedia(true);
    setMode(CastMode::media);
    setMediaFile(demoFile());
    setMediaProbe(demoProbe());
    setMediaAudioTrack(0);
    setMediaQuality(MediaQuality::automatic);
    // Has to be an id that demoProbe lists.
    setMediaSubtitle("s0");
    if (playing) {
        setStatusText("Playing on " + castingDeviceName().value_or("TV"));
        setNowPlaying(demoStatus());
    } else {
        setNowPlaying(std::nullopt);
    }
}

}  // namespace mira
