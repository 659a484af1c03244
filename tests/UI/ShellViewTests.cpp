// The main window's column and the tray panel over the model, the menus' state per phase,
// the panel's place on the screen, and the main window's close with and without a tray.
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "UI/AppCommands.h"
#include "UI/MainWindow.h"
#include "UI/MenuBarPanel.h"
#include "UI/MiravellonApp.h"
#include "UI/OptionToggle.h"
#include "UI/Tray.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

using Phase = AppModel::Phase;
using test::ViewTest;

// The views and menus are driven through the model: a test sets the mode, phase, devices or
// permission, lets settle() run where the widgets must catch up, and reads them. Clicks go the
// other way and are looked up in the model and the settings. panelPlace() is tested by plain
// numbers, without a window. The ShellTest cases put a whole MiravellonApp over the fixture's
// model, so an app has to be gone before remakeModel() replaces that model.
struct RowCase {
    CastMode mode;
    Phase phase;
    bool screenRows, stats, mediaNote, optionsEnabled;
};

// The screen rows follow the mode alone and the options follow the phase alone. The statistics
// need mirror and casting together, and the media note needs media with a phase other than idle.
const std::vector<RowCase> rowCases = {
    {CastMode::mirror, Phase::idle, true, false, false, true},
    {CastMode::mirror, Phase::connecting, true, false, false, false},
    {CastMode::mirror, Phase::casting, true, true, false, false},
    {CastMode::media, Phase::idle, false, false, false, true},
    {CastMode::media, Phase::connecting, false, false, true, false},
    {CastMode::media, Phase::casting, false, false, true, false},
};

TEST_F(ViewTest, MainWindowRowsFollowTheModeAndThePhase) {
    auto* window = place<MainWindow>();
    EXPECT_EQ(window->QWidget::width(), MainWindow::columnWidth);
    CastSession::LiveStats stats;
    stats.fps = 60;
    // Set before the loop, so that hidden statistics are due to the mode or the phase and not to
    // missing numbers.
    model->setStats(stats);
    for (const auto& c : rowCases) {
        model->setMode(c.mode);
        model->setPhase(c.phase);
        settle();
        std::string where = rawValue(c.mode) + " phase " + std::to_string(int(c.phase));
        EXPECT_EQ(window->screenRows()->isVisible(), c.screenRows) << where;
        EXPECT_EQ(window->stats()->isVisible(), c.stats) << where;
        EXPECT_EQ(window->mediaNote()->isVisible(), c.mediaNote) << where;
        EXPECT_EQ(window->options()->isEnabled(), c.optionsEnabled) << where;
        EXPECT_EQ(window->QWidget::width(), MainWindow::columnWidth) << where;
    }
    model->setPhase(Phase::idle);
}

TEST_F(ViewTest, OptionSwitchesWriteTheSettingsAndSilenceNeedsSound) {
    auto* window = place<MainWindow>();
    QTest::mouseClick(window->privacyToggle()->control(), Qt::LeftButton);
    EXPECT_TRUE(model->privacyMode());
    EXPECT_EQ(settings().boolean("privacyMode"), true);
    // Switched on while there is still sound, so the test can see that the stored value survives
    // when the switch is dimmed.
    model->setSilentMac(true);
    QTest::mouseClick(window->soundToggle()->control(), Qt::LeftButton);
    EXPECT_FALSE(model->sendAudio());
    EXPECT_EQ(settings().boolean("audio"), false);
    settle();
    // Dimmed and still, but showing its stored value.
    EXPECT_FALSE(window->silentToggle()->isEnabled());
    EXPECT_TRUE(window->silentToggle()->control()->on());
    // A disabled widget does not act on a click, so the value stays on.
    QTest::mouseClick(window->silentToggle()->control(), Qt::LeftButton);
    EXPECT_TRUE(model->silentMac());
}

TEST_F(ViewTest, PanelRowsAndLatencyMenu) {
    auto* panel = place<MenuBarPanel>();
    EXPECT_EQ(panel->QWidget::width(), MenuBarPanel::panelWidth);
    model->setScreenPermission(false);
    settle();
    EXPECT_TRUE(panel->permissionWarning()->isVisible());
    model->setScreenPermission(true);
    model->setMode(CastMode::media);
    settle();
    EXPECT_FALSE(panel->permissionWarning()->isVisible());
    EXPECT_FALSE(panel->screenRows()->isVisible());
    model->setMode(CastMode::mirror);
    model->setPhase(Phase::connecting);
    settle();
    EXPECT_TRUE(panel->screenRows()->isVisible());
    EXPECT_FALSE(panel->optionStack()->isEnabled());
    model->setPhase(Phase::idle);

    // label is the button's title and entries are the menu's lines. A tick marks an exact match:
    // 250 is titled Balanced, yet no entry is ticked.
    struct LatencyCase {
        int64_t stored;
        QString label;
        std::vector<QString> entries;
    };
    for (const auto& c : std::vector<LatencyCase>{
             {100, "Instant", {"Instant  \u2713", "Balanced", "Smooth"}},
             {400, "Smooth", {"Instant", "Balanced", "Smooth  \u2713"}},
             {250, "Balanced", {"Instant", "Balanced", "Smooth"}},
         }) {
        EXPECT_EQ(MenuBarPanel::latencyTitle(c.stored), c.label);
        EXPECT_EQ(MenuBarPanel::latencyEntries(c.stored), c.entries);
    }
    auto* menu = panel->latencyButton()->menu();
    // Sent by hand, as opening the menu would do, so its entries are in place without a popup on
    // screen.
    emit menu->aboutToShow();
    ASSERT_EQ(menu->actions().size(), 3);
    menu->actions()[0]->trigger();
    EXPECT_EQ(model->latency(), 100);
    EXPECT_EQ(settings().integer("delay"), 100);
    EXPECT_EQ(panel->latencyButton()->text(), "Instant");
}

TEST_F(ViewTest, CastMenuFollowsThePhase) {
    AppCommands commands(*context);
    QMenu menu;
    auto titles = [&] {
        std::vector<std::pair<QString, bool>> items;
        for (auto* a : menu.actions())
            if (!a->isSeparator()) items.emplace_back(a->text(), a->isEnabled());
        return items;
    };
    using Items = std::vector<std::pair<QString, bool>>;
    commands.buildCastMenu(&menu);
    EXPECT_EQ(titles(), (Items{{"Start Casting", false}, {"Play Video File…", true}, {"Add TV by IP Address…", true}}));

    // A single & in a menu text marks the shortcut letter, so this name must go into the menu as
    // Den && Kitchen to be shown with its ampersand.
    model->setDevices({test::tv("a", "Den & Kitchen"), test::tv("b", "Bedroom")});
    model->setSelectedDevice("a");
    model->setPhase(Phase::connecting);
    // Built into the same menu again: the exact comparison shows that the old entries are gone,
    // not added to.
    commands.buildCastMenu(&menu);
    EXPECT_EQ(titles(), (Items{{"Stop Casting", true},
                               {"Play Video File…", false},
                               {"Den && Kitchen", false},
                               {"Bedroom", false},
                               {"Add TV by IP Address…", true}}));
    model->setPhase(Phase::idle);
    // Rebuilt while idle because trigger() does nothing on a disabled action, and the TVs were
    // disabled during the connection.
    commands.buildCastMenu(&menu);
    EXPECT_EQ(menu.actions()[0]->text(), "Start Casting");
    menu.actions()[0]->trigger();
    EXPECT_EQ(calls, std::vector<std::string>{"toggleCasting"});
    // The fourth item is the second TV (after a divider).
    for (auto* a : menu.actions())
        if (a->text() == "Bedroom") a->trigger();
    EXPECT_EQ(model->selectedDevice(), "b");
    EXPECT_EQ(settings().string("device"), "b");
}

TEST(PanelPlace, UnderOrOverTheIconOrBesideThePointerAlwaysOnScreen) {
    // Across, the panel's middle goes to the middle of the icon or to the pointer: 600 + 12 - 170
    // = 442. At the right edge 1268 - 170 = 1098 would run off the screen, so 1280 - 340 = 940 is
    // expected, and 100 - 170 = -70 becomes 0.
    QRect screen(0, 0, 1280, 720);
    QSize size(340, 500);
    struct Case {
        const char* what;
        // An empty rectangle means that the icon's place is not known, and the pointer is used
        // instead.
        QRect icon;
        QPoint pointer;
        QPoint at;
    };
    for (const auto& c : std::vector<Case>{
             {"icon in a top bar", QRect(600, 0, 24, 24), {}, {442, 28}},
             {"icon at the right edge", QRect(1256, 0, 24, 24), {}, {940, 28}},
             {"icon in a bottom bar", QRect(600, 696, 24, 24), {}, {442, 192}},
             {"no icon place: beside the pointer", QRect(), {100, 100}, {0, 108}},
             {"no icon place, pointer low", QRect(), {700, 700}, {530, 192}},
         }) {
        // Down, the gap is 4 pixels to an icon and 8 to the pointer. Under a top bar that gives 24
        // + 4 = 28. Without room below, the panel goes above: 696 - 4 - 500 = 192 for the icon,
        // and 700 - 8 - 500 = 192 for the pointer.
        QRect r = panelPlace(size, c.icon, c.pointer, screen);
        EXPECT_EQ(r.topLeft(), c.at) << c.what;
        EXPECT_TRUE(screen.contains(r)) << c.what;
    }
    // A screen smaller than the panel: its top left corner.
    EXPECT_EQ(panelPlace(size, QRect(), {10, 10}, QRect(0, 0, 300, 300)).topLeft(), QPoint(0, 0));
    EXPECT_STREQ(traySymbol(Phase::connecting), "tv");
    EXPECT_STREQ(traySymbol(Phase::casting), "tv.inset.filled");
}

// Adds nothing to ViewTest but a suite name, by which these tests can be filtered.
class ShellTest : public ViewTest {};

TEST_F(ShellTest, ClosingTheMainWindowHidesItWithATrayAndQuitsWithout) {
    for (bool withTray : {true, false}) {
        MiravellonApp app(*model, withTray);
        app.start();
        ASSERT_TRUE(app.window()->isVisible());
        app.window()->close();
        QApplication::processEvents();
        // Without a tray the window stays until the process ends.
        EXPECT_EQ(app.window()->isVisible(), !withTray);
        EXPECT_EQ(app.quitting(), !withTray);
    }
}

TEST_F(ShellTest, FilesHandedOverRaiseTheWindowAndAreTakenWhileIdle) {
    MiravellonApp app(*model, false);
    app.start();
    // Hidden first, so that a visible window afterwards shows that the files brought it back.
    app.window()->hide();
    app.openFiles({"/films/movie.mp4", "/films/two.mp4"});
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_EQ(model->mode(), CastMode::media);
    EXPECT_EQ(model->mediaFile(), std::filesystem::path("/films/movie.mp4"));
}

}  // namespace
}  // namespace mira

namespace mira {
namespace {

TEST_F(ShellTest, TheWelcomeGuideAtTheFirstStartOnlyAndSettingsOnRequest) {
    {
        MiravellonApp app(*model, true);
        app.start();
        ASSERT_TRUE(app.welcomeGuide());
        EXPECT_TRUE(app.welcomeGuide()->isVisible());
        QPushButton* start = nullptr;
        for (auto* b : app.welcomeGuide()->findChildren<QPushButton*>())
            if (b->text() == "Get Started") start = b;
        ASSERT_TRUE(start);
        QTest::mouseClick(start, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_FALSE(app.welcomeGuide()->isVisible());
        EXPECT_FALSE(model->showOnboarding());

        EXPECT_FALSE(app.settingsWindow());
        app.openSettings();
        ASSERT_TRUE(app.settingsWindow());
        EXPECT_TRUE(app.settingsWindow()->isVisible());
        EXPECT_EQ(app.settingsWindow()->windowTitle(), "Miravellon Settings");
    }
    // The first app has left its scope by now. The new model stands for the next start, which must
    // find in the stored settings that the guide was seen.
    remakeModel();
    MiravellonApp again(*model, true);
    again.start();
    EXPECT_FALSE(again.welcomeGuide());
}

}  // namespace
}  // namespace mira

namespace mira {
namespace {

// Pictures of the settings window's tabs (the screenshot renderer draws the other windows),
// for a person to look at: run by hand with MIRA_SHOTS set to a folder
// (--gtest_also_run_disabled_tests).
TEST_F(ShellTest, DISABLED_Screenshots) {
    // Null when the variable is not set; the next line then stops the test before the pointer is
    // used.
    const char* folder = std::getenv("MIRA_SHOTS");
    ASSERT_TRUE(folder);
    model->applyDemoState(false);
    MiravellonApp app(*model, true);
    auto shot = [&](QWidget* w, const char* name) {
        // One layout pass can post events that ask for another, so events and layout take turns
        // three times before the picture is taken.
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            if (w->layout()) w->layout()->activate();
        }
        w->grab().save(QString(folder) + "/" + name + ".png");
    };
    app.openSettings();
    auto* tabs = app.settingsWindow()->findChild<QTabBar*>();
    ASSERT_TRUE(tabs);
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        // The temporary string lives until shot() returns, so the pointer stays valid for the
        // call.
        shot(app.settingsWindow(), ("settings-" + tabs->tabText(i).toStdString()).c_str());
    }
}

}  // namespace
}  // namespace mira
