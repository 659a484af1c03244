/*
 * Checks the model's saved settings, its lists of displays and windows, and the choices the user
 * makes from them. Tests set up the fake platform and the settings store first and then create the
 * model, because creation reads both and may write a corrected display back. Restarts are imitated
 * by dropping the model and making another over the same store. Window lists arrive later through
 * the event loop, so those tests wait for them, while display changes are visible as soon as the
 * refresh returns. Plain tests at the end of each group cover the window filter and the fixed
 * tables.
 */
#include <gtest/gtest.h>

#include "ModelTestKit.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Support/TVMirrorMemory.h"

namespace mira {
namespace {

using test::ModelTest;
using json = nlohmann::json;

// The values of a first start, for every setting read at creation.
void expectDefaultSettings(const AppModel& m) {
    // Used both for an empty store and for a store with one unusable value, so a changed default
    // needs changing only here.
    EXPECT_EQ(m.mode(), CastMode::mirror);
    EXPECT_EQ(m.qualityID(), 1);
    EXPECT_EQ(m.quality().title, "High");
    EXPECT_EQ(m.bitrate(), 10.0);
    EXPECT_EQ(m.latency(), 200);
    EXPECT_TRUE(m.sendAudio());
    EXPECT_FALSE(m.silentMac());
    EXPECT_FALSE(m.privacyMode());
    EXPECT_EQ(m.subtitleScale(), 1.0);
    EXPECT_EQ(m.mediaQuality(), MediaQuality::automatic);
    EXPECT_TRUE(m.showOnboarding());
    EXPECT_FALSE(m.selectedDevice());
}

TEST_F(ModelTest, FirstStartWithAnEmptyStore) {
    // The main display is listed second, so choosing 9 shows that the model follows the main
    // display and not simply the first entry.
    fake->displays = {{7, "HDMI-1"}, {9, "DP-1"}};
    fake->mainDisplay = 9;
    auto m = makeModel();
    expectDefaultSettings(*m);
    EXPECT_TRUE(m->shareDiagnostics());
    EXPECT_EQ(m->statusText(), "Ready to cast");
    EXPECT_EQ(m->phase(), AppModel::Phase::idle);
    EXPECT_EQ(m->displays().size(), 2u);
    // The main display is chosen during creation, and saved.
    EXPECT_EQ(m->selectedDisplay(), 9u);
    EXPECT_EQ(settings().integer("display"), 9);
}

TEST_F(ModelTest, EverySettingIsWrittenAtOnceAndRestoredByTheNextRun) {
    fake->displays = {{5, "A"}, {6, "B"}};
    fake->mainDisplay = 5;
    auto m = makeModel();
    m->setSelectedDevice("Living-Room-TV");
    m->setSelectedDisplay(6);
    m->setMode(CastMode::extend);
    m->setQualityID(3);
    m->setBitrate(25.5);  // no range check until a cast begins
    m->setLatency(50);
    m->setSendAudio(false);
    m->setSilentMac(true);
    m->setPrivacyMode(true);
    m->setSubtitleScale(1.5);
    m->setMediaQuality(MediaQuality::p720);
    m->setShareDiagnostics(false);
    // Each write reached the file before returning.
    Defaults onDisk(settings().file());
    EXPECT_EQ(onDisk.string("device"), "Living-Room-TV");
    EXPECT_EQ(onDisk.integer("display"), 6);
    EXPECT_EQ(onDisk.string("mode"), "extend");
    EXPECT_EQ(onDisk.integer("quality"), 3);
    EXPECT_EQ(onDisk.number("bitrate"), 25.5);
    EXPECT_EQ(onDisk.integer("delay"), 50);
    EXPECT_EQ(onDisk.boolean("audio"), false);
    EXPECT_EQ(onDisk.boolean("silentMac"), true);
    EXPECT_EQ(onDisk.boolean("privacyMode"), true);
    EXPECT_EQ(onDisk.number("subtitleScale"), 1.5);
    EXPECT_EQ(onDisk.string("mediaQuality"), "p720");
    EXPECT_EQ(onDisk.boolean("shareDiagnostics"), false);

    // The first model is dropped before the next one is made, so whatever the second shows can
    // have come only from the store.
    model.reset();
    // Written straight to the store, since the onboarding flag is not among the setters used
    // above.
    settings().set("onboarded", true);
    auto next = makeModel();
    EXPECT_EQ(next->selectedDevice(), "Living-Room-TV");
    EXPECT_EQ(next->selectedDisplay(), 6u);
    EXPECT_EQ(next->mode(), CastMode::extend);
    EXPECT_EQ(next->quality().title, "Native 4K");
    EXPECT_EQ(next->bitrate(), 25.5);
    EXPECT_EQ(next->latency(), 50);
    EXPECT_FALSE(next->sendAudio());
    EXPECT_TRUE(next->silentMac());
    EXPECT_TRUE(next->privacyMode());
    EXPECT_EQ(next->subtitleScale(), 1.5);
    EXPECT_EQ(next->mediaQuality(), MediaQuality::p720);
    EXPECT_FALSE(next->shareDiagnostics());
    EXPECT_FALSE(next->showOnboarding());

    // No TV selected removes the key.
    next->setSelectedDevice(std::nullopt);
    // Opened anew from the file, so the removal must have reached the disk and not just the copy
    // in memory.
    EXPECT_FALSE(Defaults(settings().file()).contains("device"));
}

TEST_F(ModelTest, StoredValuesOfAnotherTypeReadAsTheDefault) {
    // Three kinds of bad value are mixed here: the wrong type, such as "3" as text for a number;
    // text that names no known mode or quality, such as "8k"; and whole numbers that do not fit a
    // 32-bit display id, such as -1 and 2 to the power of 40.
    for (auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"quality", "3"}, {"quality", 2.5}, {"bitrate", true}, {"bitrate", "12"},
             {"delay", 400.5}, {"delay", "400"}, {"audio", 0}, {"audio", "false"},
             {"silentMac", 1}, {"privacyMode", "yes"}, {"subtitleScale", "big"},
             {"mode", "tv"}, {"mode", 1}, {"mediaQuality", "8k"}, {"device", 5},
             {"display", "3"}, {"display", -1}, {"display", 1LL << 40}, {"onboarded", "true"}}) {
        SCOPED_TRACE(key + " = " + value.dump());
        settings().set(key, value);
        auto m = makeModel();
        expectDefaultSettings(*m);
        EXPECT_EQ(m->selectedDisplay(), 0u);  // no displays: the main display's id
        model.reset();
        // Removes the bad value so that the next round tests its own key alone.
        settings().remove(key);
    }
}

// The counterpart of the test above: values that look unusual but have a usable type must not be
// replaced by defaults.
TEST_F(ModelTest, NumbersOfTheRightKindAreKept) {
    settings().set("bitrate", 15);  // a whole number is a double too
    settings().set("subtitleScale", 2);
    settings().set("quality", 99);  // no such preset
    auto m = makeModel();
    EXPECT_EQ(m->bitrate(), 15.0);
    EXPECT_EQ(m->subtitleScale(), 2.0);
    // The unknown preset behaves as "High" for every reader, and is kept as saved.
    EXPECT_EQ(m->qualityID(), 99);
    EXPECT_EQ(m->quality().id, 1);
    EXPECT_EQ(settings().integer("quality"), 99);
}

// Gives the order of choice at creation: the saved display if it is listed, else the main one if
// it is listed, else the first in the list, and the main display's id when the list is empty. With
// 8 saved, 9 as main and displays 1 and 3, the result is 1.
TEST_F(ModelTest, DisplaySelection) {
    struct Case {
        const char* name;
        std::optional<int64_t> saved;
        std::vector<DisplayInfo> displays;
        uint32_t main;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"saved display listed stays", 3, {{1, "a"}, {3, "b"}}, 1, 3},
        {"saved display gone: the main one", 8, {{1, "a"}, {3, "b"}}, 3, 3},
        {"main display not listed either: the first", 8, {{1, "a"}, {3, "b"}}, 9, 1},
        {"no displays: the main display's id", 8, {}, 4, 4},
        {"nothing saved: the main one", std::nullopt, {{1, "a"}, {3, "b"}}, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.saved) settings().set("display", *c.saved);
        fake->displays = c.displays;
        fake->mainDisplay = c.main;
        auto m = makeModel();
        EXPECT_EQ(m->displays(), c.displays);
        EXPECT_EQ(m->selectedDisplay(), c.expected);
        // The display finally chosen is saved as well, so a stale id such as 8 does not remain in
        // the store.
        EXPECT_EQ(settings().integer("display"), int64_t(c.expected));
        model.reset();
        settings().remove("display");
    }
}

TEST_F(ModelTest, UnpluggingTheChosenScreenPicksAnotherAtOnce) {
    fake->displays = {{1, "Built-in"}, {2, "HDMI"}};
    fake->mainDisplay = 1;
    auto m = makeModel();
    m->setSelectedDisplay(2);
    int announced = 0;
    // Counts the signal, so that one refresh with a changed list is seen to announce itself
    // exactly once.
    QObject::connect(m.get(), &AppModel::displaysChanged, [&] { ++announced; });
    // Changing the fake has no effect by itself; the model reads the list again only in the
    // refresh below.
    fake->displays = {{1, "Built-in"}};
    m->refreshDisplays();
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(m->displays(), fake->displays);
    EXPECT_EQ(m->selectedDisplay(), 1u);
    EXPECT_EQ(settings().integer("display"), 1);
}

// The defaults describe a visible window of ordinary size, which the filter accepts. A test then
// spoils one property at a time, so a window left out is left out for that reason.
X11Window window(uint32_t id, std::string title, std::string app, int pid, int w = 800, int h = 600) {
    X11Window x;
    x.id = id;
    x.title = std::move(title);
    x.appName = std::move(app);
    x.pid = pid;
    x.frame = {0, 0, w, h};
    x.viewable = true;
    return x;
}

TEST(CastableWindows, KeepsOrdinaryWindowsOfOtherApplications) {
    const int own = 100;
    X11Window hidden = window(6, "Hidden", "Files", 7);
    hidden.viewable = false;
    X11Window popup = window(7, "New mail", "Mail", 8);
    popup.notification = true;
    // Desktop and panel are both larger than the smallest accepted size, so only their flag can
    // exclude them.
    X11Window desktop = window(9, "Desktop", "Files", 7, 1920, 1080);
    desktop.desktopOrDock = true;
    X11Window panel = window(10, "Top bar", "Panel", 12, 1920, 160);
    panel.desktopOrDock = true;
    // The size limits are inclusive: 160 by 120 is kept, while a width of 159 or a height of 119
    // is dropped even when the other side is large. Both sides must be big enough.
    auto list = castableWindows(
        {
            window(1, "Settings", "Miravellon", own),    // this program's own
            window(2, "Tiny", "Clock", 5, 159, 600),     // too narrow
            window(3, "Flat", "Clock", 5, 800, 119),     // too low
            window(4, "Just big enough", "Clock", 5, 160, 120),
            window(5, "Orphan", "", 9),                  // no owning application
            hidden, popup, desktop, panel,
            window(8, "", "Terminal", 11),               // untitled: the application's name
        },
        own);
    // Two of the ten windows remain. The untitled one is kept and shows its application's name as
    // the title, whereas a window without an application name is dropped even though it has a
    // title.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (WindowInfo{4, "Just big enough", "Clock", 5}));
    EXPECT_EQ(list[1], (WindowInfo{8, "Terminal", "Terminal", 11}));
}

TEST(CastableWindows, SortByApplicationThenTitleByCharacterCodes) {
    // The own process id is passed as 0, which none of these windows has, so nothing is filtered
    // and only the order is tested.
    auto list = castableWindows({window(1, "apple notes", "Editor", 3), window(2, "Zebra notes", "Editor", 3),
                                 window(3, "b", "browser", 4), window(4, "x", "Browser", 5)},
                                0);
    std::vector<uint32_t> ids;
    for (auto& w : list) ids.push_back(w.id);
    // Capitals first: "Browser" < "Editor" < "browser"; "Zebra" < "apple".
    EXPECT_EQ(ids, (std::vector<uint32_t>{4, 2, 1, 3}));
}

TEST_F(ModelTest, WindowListKeepsTheChosenWindowElseTakesTheFirst) {
    // Given in the opposite order to the sorted one: "Phone" comes before "Writer", so window 10
    // is listed first.
    fake->windows = std::vector<X11Window>{window(20, "Doc", "Writer", 3), window(10, "Call", "Phone", 4)};
    auto m = makeModel();
    m->setSelectedWindow(20);
    m->refreshWindows();
    ASSERT_TRUE(test::runEventsUntil([&] { return m->windows().size() == 2; }));
    EXPECT_EQ(m->windows()[0].appName, "Phone");
    // Window 20 stays chosen although it is now second in the list, so a refresh does not move the
    // user's choice while the window exists.
    EXPECT_EQ(m->selectedWindow(), 20u);
    m->setSelectedWindow(99);  // gone
    m->refreshWindows();
    ASSERT_TRUE(test::runEventsUntil([&] { return m->selectedWindow() == 10u; }));  // the first listed
}

TEST_F(ModelTest, FailedWindowRequestEmptiesTheList) {
    // No value stands for a request that failed, which is different from a request that found no
    // windows.
    fake->windows = std::nullopt;
    auto m = makeModel();
    // A choice is made first so that its disappearance marks the moment the failed answer was
    // handled. The list alone was empty from the beginning and would prove nothing.
    m->setSelectedWindow(5);
    m->refreshWindows();
    ASSERT_TRUE(test::runEventsUntil([&] { return !m->selectedWindow(); }));
    EXPECT_TRUE(m->windows().empty());
}

TEST_F(ModelTest, ModeChangesOnlyWhileIdle) {
    fake->windows = std::vector<X11Window>{window(3, "Doc", "Writer", 3)};
    auto m = makeModel();
    // In both busy phases the call must leave the mode and the store untouched; the missing key
    // shows that not even the old mode was written.
    for (auto phase : {AppModel::Phase::connecting, AppModel::Phase::casting}) {
        m->setPhase(phase);
        m->selectMode(CastMode::media);
        EXPECT_EQ(m->mode(), CastMode::mirror);
        EXPECT_FALSE(settings().contains("mode"));
    }
    m->setPhase(AppModel::Phase::idle);
    m->selectMode(CastMode::window);
    EXPECT_EQ(m->mode(), CastMode::window);
    EXPECT_EQ(settings().string("mode"), "window");
    // Window mode lists the windows.
    EXPECT_TRUE(test::runEventsUntil([&] { return m->selectedWindow() == 3u; }));
}

// Choosing the native preset drops the height remembered for the selected TV, so the next cast is
// not held to an old limit. The test covers a TV with a Cast id, one without, and no selection at
// all.
TEST_F(ModelTest, NativePresetForgetsTheSelectedTVsHeight) {
    auto m = makeModel();
    CastDevice tv{"Den-TV", "Den", "Chromecast", Endpoint::hostPort("127.0.0.1", 8009),
                  "0123456789abcdef0123456789abcdef"};
    CastDevice noID{"ip:127.0.0.2", "Attic", std::nullopt, Endpoint::hostPort("127.0.0.2", 8009), std::nullopt};
    m->setDevices({tv, noID});
    // One height is stored under each kind of key: the Cast id for the first TV and the device id
    // for the second, which has no Cast id.
    TVMirrorMemory::remember(1080, *tv.castID);
    TVMirrorMemory::remember(1080, noID.id);
    // Taken by position in the list, not by id: position 0 holds the preset with id 3, which is
    // the number checked and saved below.
    const auto& native = AppModel::qualities()[0];
    const auto& ultra = AppModel::qualities()[1];

    m->setSelectedDevice(tv.id);
    m->selectQuality(ultra);
    EXPECT_EQ(TVMirrorMemory::limit(*tv.castID), 1080);  // other presets forget nothing
    m->selectQuality(native);
    EXPECT_FALSE(TVMirrorMemory::limit(*tv.castID));  // keyed by the Cast id
    EXPECT_EQ(m->qualityID(), 3);
    EXPECT_EQ(settings().integer("quality"), 3);

    m->setSelectedDevice(noID.id);
    m->selectQuality(native);
    EXPECT_FALSE(TVMirrorMemory::limit(noID.id));  // keyed by the device id without one

    // No TV selected: only the preset changes.
    TVMirrorMemory::remember(1080, noID.id);
    m->setSelectedDevice(std::nullopt);
    m->selectQuality(ultra);
    m->selectQuality(native);
    EXPECT_EQ(TVMirrorMemory::limit(noID.id), 1080);
    EXPECT_EQ(m->qualityID(), 3);
}

TEST_F(ModelTest, MainQueueRunsInsideTheQtEventLoop) {
    bool ran = false;
    // Goes to a background queue and back, so the inner block reaches the main queue from another
    // thread. The plain flag is enough because it is written and read only on the main thread.
    Queue::global()->async([&] { Queue::main()->async([&] { ran = true; }); });
    EXPECT_TRUE(test::runEventsUntil([&] { return ran; }));
}

TEST(ModelTables, PresetsInDisplayOrder) {
    std::vector<int64_t> ids, heights, fps;
    for (const auto& q : AppModel::qualities()) {
        ids.push_back(q.id);
        heights.push_back(q.height);
        fps.push_back(q.fps);
    }
    // The ids do not follow the display order, and the id is what the store keeps. Reordering the
    // list is therefore harmless to saved choices, but renumbering would turn them into other
    // presets.
    EXPECT_EQ(ids, (std::vector<int64_t>{3, 0, 1, 2}));
    EXPECT_EQ(heights, (std::vector<int64_t>{0, 1080, 1080, 720}));
    EXPECT_EQ(fps, (std::vector<int64_t>{60, 60, 30, 30}));
    EXPECT_EQ(AppModel::qualities()[0].detail, "Up to 4K \u00B7 60 fps");
    std::vector<int64_t> delays;
    for (const auto& l : AppModel::latencies()) delays.push_back(l.id);
    EXPECT_EQ(delays, (std::vector<int64_t>{100, 200, 400}));
    // Each mode must survive the trip to its stored text and back, or a saved mode would be lost
    // at the next start. The comparison is case-sensitive, so "Mirror" is not a mode.
    for (CastMode m : allCastModes()) EXPECT_EQ(castModeFromRaw(rawValue(m)), m);
    EXPECT_FALSE(castModeFromRaw("Mirror"));
}

}  // namespace
}  // namespace mira
