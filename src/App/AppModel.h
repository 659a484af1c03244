#pragma once
// The one state object of the window application: every value the views show or change,
// the user's settings (restored at creation, written back on every change), the display and
// window lists, and the discovery, permission, casting and media state of the other AppModel*
// files. Lives on the main (Qt) thread; every read and write happens there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QObject>

#include "App/Published.h"
#include "Cast/Channel/CastAddressFinder.h"
#include "Cast/MediaPlayer/MediaPlayerSession.h"
#include "Cast/Mirror/CastSession.h"
#include "Media/MediaProbe.h"
#include "Media/MediaQuality.h"
#include "Media/SubtitleTrack.h"
#include "Platform/Desktop/DesktopSession.h"
#include "Platform/Desktop/ServiceBrowser.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/X11/X11Display.h"
#include "Support/AudioPermission.h"

namespace mira {

class ServiceBrowser;
class Timer;
class VirtualDisplay;

// One TV that can be cast to.
struct CastDevice {
    std::string id;  // the Bonjour service name, or "ip:" + IPv4 address
    std::string name;
    std::optional<std::string> model;
    Endpoint endpoint;
    std::optional<std::string> castID;  // 32 lower-case hex digits, when known

    // The key of the per-TV memories: the Cast id, else the device id.
    const std::string& tvKey() const { return castID ? *castID : id; }
    bool operator==(const CastDevice&) const = default;
};

// One display (an X monitor).
struct DisplayInfo {
    uint32_t id = 0;
    std::string name;
    bool operator==(const DisplayInfo&) const = default;
};

// One castable window.
struct WindowInfo {
    uint32_t id = 0;
    std::string title;  // the application's name when the window has no title
    std::string appName;
    int32_t pid = 0;
    bool operator==(const WindowInfo&) const = default;
};

enum class CastMode { mirror, window, extend, media };

// "mirror", "window", "extend", "media"; and back (unknown text: none).
std::string rawValue(CastMode mode);
std::optional<CastMode> castModeFromRaw(const std::string& raw);
const std::vector<CastMode>& allCastModes();

template <>
struct SettingCodec<CastMode> : RawValueCodec<CastMode, castModeFromRaw> {};
template <>
struct SettingCodec<MediaQuality> : RawValueCodec<MediaQuality, mediaQualityFromRaw> {};

struct QualityPreset {
    int64_t id = 0;  // saved under "quality"
    std::string title;
    std::string detail;
    int64_t height = 0;  // 0: the source's own height
    int64_t fps = 0;
    bool operator==(const QualityPreset&) const = default;
};

struct LatencyPreset {
    int64_t id = 0;  // the TV's playout delay in milliseconds, saved under "delay"
    std::string title;
    std::string detail;
    bool operator==(const LatencyPreset&) const = default;
};

// The application's settings keys in the user-defaults store.
namespace SettingsKey {
inline constexpr const char* device = "device";
inline constexpr const char* display = "display";
inline constexpr const char* mode = "mode";
inline constexpr const char* quality = "quality";
inline constexpr const char* bitrate = "bitrate";
inline constexpr const char* delay = "delay";
inline constexpr const char* audio = "audio";
inline constexpr const char* silentMac = "silentMac";
inline constexpr const char* privacyMode = "privacyMode";
inline constexpr const char* subtitleScale = "subtitleScale";
inline constexpr const char* mediaQuality = "mediaQuality";
inline constexpr const char* subtitlesWanted = "subtitlesWanted";
inline constexpr const char* onboarded = "onboarded";
inline constexpr const char* shareDiagnostics = "shareDiagnostics";
inline constexpr const char* manualTVs = "manualTVs";
inline constexpr const char* pendingCast = "pendingCast";
inline constexpr const char* pendingCastAt = "pendingCastAt";  // seconds since 1970
// What the parked cast shows: its mode's stored form, and in window mode its window.
inline constexpr const char* pendingCastMode = "pendingCastMode";
inline constexpr const char* pendingCastWindow = "pendingCastWindow";
inline constexpr const char* goodCasts = "goodCasts";
}  // namespace SettingsKey

// The "minutes" of a cast's end event: "<1", "1-5", "5-15", "15-60" or "60+".
std::string castMinutesBucket(double seconds);

// The windows worth casting, sorted by application name, then title (by character codes):
// normal windows on screen (no desktop background, panel or pop-up), at least 160 x 120, of an
// application other than `ownPid`.
std::vector<WindowInfo> castableWindows(const std::vector<X11Window>& windows, int32_t ownPid);

// Declares one published value of AppModel: the public reader `name()`, the writer `setter(value)`
// with the access given first, and the storage `name_`, a Published made from the rest: the
// initial value, or the store, the key and the default of a saved value; then, optionally, the
// handler run after every write. The change signal, `nameChanged`, is declared with the others.
#define MIRA_PUBLISHED(access, Type, name, setter, ...)                          \
public:                                                                          \
    const Type& name() const { return name##_.get(); }                           \
    access:                                                                      \
    void setter(Type value) { name##_.set(std::move(value)); }                   \
                                                                                 \
private:                                                                         \
    Published<AppModel, Type> name##_{this, &AppModel::name##Changed, __VA_ARGS__};

class AppModel : public QObject, public std::enable_shared_from_this<AppModel> {
    Q_OBJECT

public:
    enum class Phase { idle, connecting, casting };

    // One cast attempt, for the usage statistics.
    struct Attempt {
        std::string kind;  // the mode's stored form
        std::string tv;    // the TV's model, or "unknown"
        double began = 0;  // seconds since 1970
        std::optional<double> started;
        std::map<std::string, std::string> info;
    };

    // Everything a media cast is started with (beginMedia).
    struct MediaCast {
        Endpoint endpoint;
        std::filesystem::path file;
        int audioTrack = 0;
        std::optional<MediaProbe> probe;
        MediaQuality quality = MediaQuality::automatic;
        std::string tvKey;
        std::vector<SubtitleTrack> subtitles;
        std::optional<std::string> activeSubtitle;
        double subtitleScale = 1.0;
    };

    // What an open panel of media mode offers and says. Linux has no uniform file types: the
    // extensions, then the desktop's MIME kinds ("video/*", ...), make the panel's filter.
    struct OpenPanel {
        std::vector<std::string> extensions;
        std::vector<std::string> mimeKinds;
        std::string message;
        std::string prompt;  // empty: the panel's own
    };
    static const OpenPanel& mediaPanel();
    static const OpenPanel& subtitlePanel();

    // What the model asks of the system. standard() is the real one; tests replace fields.
    struct Platform {
        // Displays and windows.
        std::function<std::vector<DisplayInfo>()> displays;
        std::function<uint32_t()> mainDisplayID;
        // The windows on screen; none when the request failed. Called off the main thread.
        std::function<std::optional<std::vector<X11Window>>()> windows;
        int32_t ownPid = 0;
        // On Wayland the desktop's chooser picks the screen or window: the X lists are XWayland's.
        DisplayServer displayServer = DisplayServer::x11;
        // Calls the function on every change of the screens, and when the application becomes
        // active; each returns its connections (none without a GUI application).
        using Observe = std::function<std::vector<QMetaObject::Connection>(std::function<void()>)>;
        Observe observeScreens;
        Observe observeActivation;

        // Permissions and system integration. Screen access and the system-audio status are
        // questions to a server: asked on background queues only. Until the first answer, screen
        // access is taken as granted (a model without services never asks).
        std::function<bool()> screenAccessGranted;
        std::function<AudioCapturePermission::Status()> audioPermissionStatus;  // unset: the sound server's
        std::function<bool()> launchAtLoginEnabled;
        // Relaunch: start a new instance of the program (false when that failed), then end this one.
        // Unset: this program's own file, and the Qt application's quit.
        std::function<bool()> startNewInstance;
        std::function<void()> terminate;

        // TV discovery. Unset: Avahi browsing delivering on the main queue, and CastAddressFinder's
        // network search (it blocks; called on a background queue).
        std::function<std::shared_ptr<ServiceBrowser>(const std::string& type, bool wantTXT,
                                                      ServiceBrowser::Handler onChange)>
            browse;
        std::function<std::vector<CastAddressFinder::Device>()> discoverTVs;

        // Usage statistics.
        std::function<void(const std::string& type, std::map<std::string, std::string> payload)> sendEvent;

        // When false, creation starts no browsing, no permission check and sends no "app.launched"
        // (tests, the screenshot renderer).
        bool startServices = true;

        // Casting: the pixel height of a display and of a window, absent when unknown; unset
        // hooks ask the X server. The *Made hooks see each new session before it starts.
        std::function<std::optional<int>(uint32_t display)> displayHeight;
        std::function<std::optional<int>(uint32_t window)> windowHeight;
        std::function<void(CastSession&)> castSessionMade;
        std::function<void(const MediaCast&, MediaPlayerSession&)> mediaSessionMade;

        // Keeps the computer awake from a cast's start to its end; unset: the login manager's
        // inhibitor (Activity).
        std::function<std::shared_ptr<void>(const std::string& reason)> holdActivity;
        // Whether ffmpeg and ffprobe are installed; unset: looked for where the program runs them.
        std::function<bool()> mediaToolsFound;

        static Platform standard();
    };

    // Modal questions that only the user interface can ask; set by the application shell.
    // Unset hooks answer "cancelled".
    struct Dialogs {
        // The address typed into "Add a TV by IP Address"; none when cancelled.
        std::function<std::optional<std::string>()> askTVAddress;
        // The media file or subtitle file chosen in an open panel; none when cancelled.
        std::function<std::optional<std::filesystem::path>()> chooseMediaFile;
        std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>& startFolder)>
            chooseSubtitleFile;
        // Brings the application to the front.
        std::function<void()> activate;
        // A modal message with one OK button; returns when it is dismissed.
        std::function<void(const std::string& message, const std::string& informative)> alert;
    };

    // The quality presets and latency presets in display order.
    static const std::vector<QualityPreset>& qualities();
    static const std::vector<LatencyPreset>& latencies();

    // The application's model, created on first use and kept until the process ends.
    static AppModel& shared();
    // A model of its own (tests, the screenshot renderer): restores the settings and runs
    // the creation steps. Call on the main thread with a Qt application object present.
    static std::shared_ptr<AppModel> make(Platform platform = Platform::standard());
    ~AppModel() override;

    Dialogs dialogs;

private:
    // First: the published values below read them when they are made.
    const Platform platform_;
    Defaults& defaults_;

    // ---- Published values, each declared once (see MIRA_PUBLISHED). A write that changes a
    // value announces it with its signal; a saved value is also written to the settings store
    // under its key, on every write unless it says SaveOn::change.

    MIRA_PUBLISHED(public, std::vector<CastDevice>, devices, setDevices, {})
    MIRA_PUBLISHED(public, std::optional<std::string>, selectedDevice, setSelectedDevice,
                   defaults_, SettingsKey::device, std::nullopt)
    MIRA_PUBLISHED(private, std::vector<DisplayInfo>, displays, setDisplays, {})
    // An identifier outside the 32-bit range names no display: 0, which the display list replaces.
    MIRA_PUBLISHED(public, uint32_t, selectedDisplay, setSelectedDisplay, defaults_, SettingsKey::display, 0)
    MIRA_PUBLISHED(public, CastMode, mode, setMode, defaults_, SettingsKey::mode, CastMode::mirror)
    MIRA_PUBLISHED(private, std::vector<WindowInfo>, windows, setWindows, {})
    MIRA_PUBLISHED(public, std::optional<uint32_t>, selectedWindow, setSelectedWindow, std::nullopt)

    // The media values' handlers are in AppModelMedia.cpp.
    MIRA_PUBLISHED(public, std::optional<std::filesystem::path>, mediaFile, setMediaFile,
                   std::nullopt, &AppModel::mediaFileWritten)
    MIRA_PUBLISHED(public, std::optional<MediaProbe>, mediaProbe, setMediaProbe, std::nullopt)
    MIRA_PUBLISHED(public, int, mediaAudioTrack, setMediaAudioTrack, 0)
    MIRA_PUBLISHED(public, std::optional<std::string>, mediaSubtitle, setMediaSubtitle,
                   std::nullopt, &AppModel::mediaSubtitleWritten)
    MIRA_PUBLISHED(public, std::optional<std::filesystem::path>, mediaSubtitleFile, setMediaSubtitleFile, std::nullopt)
    MIRA_PUBLISHED(public, double, subtitleScale, setSubtitleScale,
                   defaults_, SettingsKey::subtitleScale, 1.0, SaveOn::everyWrite, &AppModel::subtitleScaleWritten)
    MIRA_PUBLISHED(public, MediaQuality, mediaQuality, setMediaQuality,
                   defaults_, SettingsKey::mediaQuality, MediaQuality::automatic, SaveOn::change,
                   &AppModel::mediaQualityWritten)
    MIRA_PUBLISHED(public, std::optional<MediaPlayerSession::Status>, nowPlaying, setNowPlaying, std::nullopt)
    MIRA_PUBLISHED(public, std::vector<std::string>, airPlayDevices, setAirPlayDevices, {})

    // Every write of the phase runs updateActivity().
    MIRA_PUBLISHED(public, Phase, phase, setPhase, Phase::idle, &AppModel::phaseWritten)
    MIRA_PUBLISHED(public, std::string, statusText, setStatusText, "Ready to cast")
    MIRA_PUBLISHED(public, std::optional<std::string>, lastError, setLastError, std::nullopt,
                   &AppModel::lastErrorWritten)
    MIRA_PUBLISHED(public, std::optional<CastSession::LiveStats>, stats, setStats, std::nullopt)
    // Seconds since 1970.
    MIRA_PUBLISHED(public, std::optional<double>, castStarted, setCastStarted, std::nullopt)
    MIRA_PUBLISHED(public, double, now, setNow, Dispatch::wallNow())
    MIRA_PUBLISHED(public, std::optional<std::string>, castingDeviceName, setCastingDeviceName, std::nullopt)

    MIRA_PUBLISHED(public, int64_t, qualityID, setQualityID, defaults_, SettingsKey::quality, 1)
    // Megabits per second.
    MIRA_PUBLISHED(public, double, bitrate, setBitrate, defaults_, SettingsKey::bitrate, 10.0)
    // Milliseconds.
    MIRA_PUBLISHED(public, int64_t, latency, setLatency, defaults_, SettingsKey::delay, 200)
    MIRA_PUBLISHED(public, bool, sendAudio, setSendAudio, defaults_, SettingsKey::audio, true)
    MIRA_PUBLISHED(public, bool, silentMac, setSilentMac, defaults_, SettingsKey::silentMac, false)
    MIRA_PUBLISHED(public, bool, privacyMode, setPrivacyMode, defaults_, SettingsKey::privacyMode, false)
    // Changed by setLaunchAtLogin, which asks the system first.
    MIRA_PUBLISHED(private, bool, launchAtLogin, setLaunchAtLoginValue,
                   platform_.launchAtLoginEnabled ? platform_.launchAtLoginEnabled() : false)
    MIRA_PUBLISHED(public, bool, screenPermission, setScreenPermission, true)  // until a probe says otherwise
    MIRA_PUBLISHED(public, bool, waitingForPermission, setWaitingForPermission, false)
    MIRA_PUBLISHED(public, bool, audioPermissionNeeded, setAudioPermissionNeeded, false)
    // The welcome guide saves "onboarded" itself.
    MIRA_PUBLISHED(public, bool, showOnboarding, setShowOnboarding,
                   !defaults_.boolean(SettingsKey::onboarded).value_or(false))
    MIRA_PUBLISHED(public, std::optional<std::string>, lastFailure, setLastFailure, std::nullopt)
    // Read as the statistics read it: anything but false counts as true.
    MIRA_PUBLISHED(public, bool, shareDiagnostics, setShareDiagnostics,
                   defaults_, SettingsKey::shareDiagnostics, true)

public:
    // The running media session, for the playback controls; none without a media cast.
    const std::shared_ptr<MediaPlayerSession>& mediaSession() const { return mediaSession_; }

    // The screenshot renderer's demonstration state: merges and probes do nothing while set.
    bool demoMedia() const { return demoMedia_; }
    void setDemoMedia(bool value) { demoMedia_ = value; }

    // ---- Derived values.

    // The preset of qualityID; "High" when no preset has that id.
    const QualityPreset& quality() const;
    // The name of the selected TV when it is listed.
    std::optional<std::string> selectedDeviceName() const;
    // The selected TV when it is listed.
    std::optional<CastDevice> selectedCastDevice() const;
    // Whether the desktop asks which screen or window to share as a cast starts (Wayland): the
    // display and window lists stay empty then.
    bool desktopPicksSource() const { return platform_.displayServer == DisplayServer::wayland; }

    // ---- Displays, windows, mode and quality (AppModel.cpp).

    // Rebuilds `displays`; keeps the chosen display when listed, else the main one, else the first.
    void refreshDisplays();
    // Rebuilds `windows` in the background and fixes `selectedWindow` on the main thread.
    void refreshWindows();
    // Ignored unless idle; window mode refreshes the window list.
    void selectMode(CastMode mode);
    // The native preset forgets the selected TV's remembered height first.
    void selectQuality(const QualityPreset& preset);

    // ---- TV discovery and the device list (AppModelDiscovery.cpp).

    void startBrowsing();
    void startAirPlayBrowsing();
    // Rebuilds `devices` from the Bonjour and extra TVs, fixes the selection, resumes a parked cast.
    void mergeDevices();
    void loadManualDevices();
    void networkSearch();
    void addDevice(const std::string& ip, bool interactive);
    void promptAddDevice();

    // ---- Permissions and system integration (AppModelPermissions.cpp).

    // The screen-recording probe: sets screenPermission on the main thread, then calls `completion`.
    void refreshPermissions(std::function<void(bool granted)> completion = {});
    // The check at creation: the probe, polling while it is refused.
    void checkScreenPermissionAtCreation();
    // The re-check (the probe) when the application becomes active.
    void recheckPermissionsOnActivation();
    void startPermissionPolling();
    void permissionGranted();
    void requestScreenPermission();
    void relaunch();
    void allowSystemAudio();
    void setLaunchAtLogin(bool enabled);
    // Holds one process activity while the phase is not idle.
    void updateActivity();

    // ---- Casting the screen (AppModelCasting.cpp).

    void toggleCasting();
    void cancelPendingCast();
    void startCasting(std::optional<std::string> deviceID = std::nullopt);
    void startPendingCastIfReady();
    void beginSession(const CastDevice& device);
    // The source's own height in pixels, within 1080...2160.
    int64_t nativeHeight();
    // Back to idle; the sessions are let go, not stopped.
    void reset();

    // ---- Media mode (AppModelMedia.cpp).

    // Whether the media tools are there (ffmpeg and ffprobe): they convert, subtitle and switch quality.
    bool mediaToolsFound() const;
    void probeMediaFile();
    void setUpSubtitles(const std::filesystem::path& video);
    void prewarmSubtitles();
    static int preferredAudioTrack(const std::optional<MediaProbe>& probe);
    void chooseMediaFile();
    void chooseSubtitleFile();
    std::vector<SubtitleTrack> subtitleChoices() const;
    std::optional<std::string> mediaPlaybackNote() const;
    void beginMedia(const std::filesystem::path& file, const CastDevice& device);

    // ---- The screenshot renderer's demonstration state (AppModelDemo.cpp). Every value is
    // written through its setter, as a person's change would be.

    // What the demonstration shows as now (seconds since 1970), whatever day it is drawn.
    static constexpr double demoNow = 1767268800;  // 2026-01-01 12:00 UTC
    // The two demonstration TVs ("living" selected), then setDemo with them.
    void applyDemoState(bool casting);
    void setDemo(std::vector<CastDevice> devices, const std::string& selected, bool casting);
    // Media mode with the demonstration film (ready, or playing on the TV); after applyDemoState.
    void applyDemoMedia(bool playing);
    static std::vector<CastDevice> demoDevices();
    static const std::filesystem::path& demoFile();
    static MediaProbe demoProbe();
    static MediaPlayerSession::Status demoStatus();

    // ---- Cast attempt statistics (AppModelStats.cpp).

    // Opens a new attempt (an open one is replaced without an event) and clears lastFailure.
    void attemptBegan(const std::string& kind, const CastDevice& device);
    // Records the start once and sends "cast.started".
    void attemptStarted(std::map<std::string, std::string> info);
    // Closes the attempt and sends its end event; no reason is a normal end.
    void attemptEnded(const std::optional<std::string>& reason);
    const std::optional<Attempt>& attempt() const { return attempt_; }

    // The running mirroring session, for the application's quit (which stops it itself).
    const std::shared_ptr<CastSession>& session() const { return session_; }

signals:
    void devicesChanged();
    void selectedDeviceChanged();
    void displaysChanged();
    void selectedDisplayChanged();
    void modeChanged();
    void windowsChanged();
    void selectedWindowChanged();
    void mediaFileChanged();
    void mediaProbeChanged();
    void mediaAudioTrackChanged();
    void mediaSubtitleChanged();
    void mediaSubtitleFileChanged();
    void subtitleScaleChanged();
    void mediaQualityChanged();
    void nowPlayingChanged();
    void airPlayDevicesChanged();
    void phaseChanged();
    void statusTextChanged();
    void lastErrorChanged();
    void statsChanged();
    void castStartedChanged();
    void nowChanged();
    void castingDeviceNameChanged();
    void qualityIDChanged();
    void bitrateChanged();
    void latencyChanged();
    void sendAudioChanged();
    void silentMacChanged();
    void privacyModeChanged();
    void launchAtLoginChanged();
    void screenPermissionChanged();
    void waitingForPermissionChanged();
    void audioPermissionNeededChanged();
    void showOnboardingChanged();
    void lastFailureChanged();
    void shareDiagnosticsChanged();

private:
    explicit AppModel(Platform platform);
    void create();  // the creation steps after the settings are read
    // The screen-access check that needs no round trip: the last answer of the probe.
    bool screenAccessPreflight() const;
    // The system-audio status question, to be asked off the main thread.
    std::function<AudioCapturePermission::Status()> systemAudioStatus() const;
    // Discovery: one address's probe in the background, and its answer on the main thread.
    void probeAddress(const std::string& address, bool interactive);
    void addressProbed(const std::string& address, bool interactive,
                       const std::optional<CastAddressFinder::Info>& answer);

    // Casting (AppModelCasting.cpp): parking a cast until the screen permission arrives, and the
    // end of the current session (mirroring or media), after its reporter was found current.
    void parkCast(const CastDevice& device);
    void sessionEnded(const std::optional<std::string>& reason);
    void startTicker();
    // Runs `act` on the main queue while the model lives; callable from any thread.
    static void onMain(std::weak_ptr<AppModel> model, std::function<void(AppModel&)> act);

    // Handlers of published values, run after every write (see the declarations above).
    void phaseWritten(bool changed);
    void lastErrorWritten(bool changed);
    void mediaFileWritten(bool changed);
    void mediaSubtitleWritten(bool changed);
    void subtitleScaleWritten(bool changed);
    void mediaQualityWritten(bool changed);

    // Set while setUpSubtitles picks the default subtitle, which is not the user's choice.
    bool settingSubtitleDefault_ = false;
    // Discovery.
    std::shared_ptr<ServiceBrowser> browser_;
    std::vector<CastDevice> bonjourDevices_;
    std::vector<CastDevice> extraDevices_;
    std::shared_ptr<Timer> discoveryTimer_;
    std::shared_ptr<ServiceBrowser> airPlayBrowser_;
    // Casting.
    std::shared_ptr<CastSession> session_;
    std::shared_ptr<MediaPlayerSession> mediaSession_;
    std::shared_ptr<VirtualDisplay> virtualDisplay_;
    std::shared_ptr<Timer> ticker_;
    // Permissions and system integration.
    std::shared_ptr<void> activity_;
    std::shared_ptr<Timer> permissionPoll_;
    // The screen and activation observations of creation.
    std::vector<QMetaObject::Connection> bag_;
    // Statistics and media mode.
    std::optional<Attempt> attempt_;
    bool demoMedia_ = false;
    std::optional<std::string> lastQualityNotice_;
};

#undef MIRA_PUBLISHED

}  // namespace mira
