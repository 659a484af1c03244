/*
 * Places the mode picker, the detail pages, the window picker and the AirPlay hint in a test host,
 * feeds them clicks and model changes, and checks the widgets, the model, the stored settings and
 * the recorded calls. The model reads a fake desktop. A test changes the fake first and then has
 * it read again: by refreshDisplays for displays, by remakeModel for the display server, or by a
 * window picker that comes on screen or is refreshed. Window lists arrive through the event loop,
 * so tests wait for them instead of checking at once.
 */
#include <QTest>

#include "Platform/Desktop/Workspace.h"
#include "UI/AirPlayHint.h"
#include "UI/LinkButton.h"
#include "UI/ModeDetail.h"
#include "UI/ModePicker.h"
#include "UI/WindowPicker.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

using Phase = AppModel::Phase;
using test::ViewTest;
using Kind = Theme::Fill::Kind;

// Held as a std::string so it can be joined to "open " and put into unopenable.
const std::string displaySettings(Workspace::displaySettingsAddress);

// The pid follows from the id, so window 5 gets pid 105 and windows with different ids never share
// a process.
X11Window window(uint32_t id, const std::string& app, const std::string& title) {
    X11Window w;
    w.id = id;
    w.appName = app;
    w.title = title;
    w.pid = 100 + int(id);
    w.frame = {0, 0, 800, 600};
    w.viewable = true;
    return w;
}

// Keeps the box's order, so comparing the result checks the order of the entries as well as their
// texts.
std::vector<QString> items(QComboBox* box) {
    std::vector<QString> out;
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i));
    return out;
}

// Stands in for a person's pick. setCurrentIndex alone does not emit activated, which Qt keeps for
// choices made by the user, so the signal is emitted by hand after the index is set.
void choose(QComboBox* box, int index) {
    box->setCurrentIndex(index);
    emit box->activated(index);
}

TEST_F(ViewTest, ModeButtonsSelectTheModeOnlyWhileIdle) {
    auto* picker = place<ModePicker>(false);
    std::vector<QString> names, tips;
    for (const auto& info : modeTable()) {
        names.push_back(picker->button(info.mode)->objectName());
        tips.push_back(picker->button(info.mode)->toolTip());
    }
    // Names and tips are gathered in the table's order, which is why tips[3] below belongs to
    // "Video File".
    EXPECT_EQ(names, (std::vector<QString>{"Mirror", "Window", "Extend", "Video File"}));
    EXPECT_EQ(tips[3], "Play a video at full original quality");
    EXPECT_EQ(picker->button(CastMode::mirror)->fill().kind, Kind::gradient);
    EXPECT_GE(picker->button(CastMode::mirror)->height(), 62);

    QTest::mouseClick(picker->button(CastMode::extend), Qt::LeftButton);
    EXPECT_EQ(model->mode(), CastMode::extend);
    EXPECT_EQ(settings().string("mode"), "extend");
    EXPECT_EQ(picker->button(CastMode::extend)->fill().kind, Kind::gradient);
    EXPECT_EQ(picker->button(CastMode::mirror)->fill().kind, Kind::color);

    // Extend was chosen while idle. In both busy phases a click on the media button must leave the
    // model and the highlighted button as they were.
    for (Phase phase : {Phase::connecting, Phase::casting}) {
        model->setPhase(phase);
        QTest::mouseClick(picker->button(CastMode::media), Qt::LeftButton);
        EXPECT_EQ(model->mode(), CastMode::extend);
        EXPECT_EQ(picker->button(CastMode::extend)->fill().kind, Kind::gradient);
    }
    // The phase is still casting here, which does not matter as only the height is read: at least
    // 50 but below the 62 that the full picker reaches.
    auto* compact = place<ModePicker>(true);
    EXPECT_GE(compact->button(CastMode::mirror)->height(), 50);
    EXPECT_LT(compact->button(CastMode::mirror)->height(), 62);
}

// The mirror page of the full view is hidden with no display, shown with two and hidden again with
// one. The compact view keeps it hidden even with two.
TEST_F(ViewTest, DisplayPickerOnlyWithAChoiceAndNeverInThePanel) {
    auto* full = place<ModeDetail>(false);
    auto* compact = place<ModeDetail>(true);
    EXPECT_TRUE(full->page(CastMode::mirror)->isHidden()) << "no displays";
    fake->displays = {{7, "HDMI-1"}, {9, "DP-1"}};
    model->refreshDisplays();
    settle();
    EXPECT_TRUE(full->page(CastMode::mirror)->isVisible());
    EXPECT_TRUE(compact->page(CastMode::mirror)->isHidden());
    EXPECT_EQ(items(full->displayPicker()), (std::vector<QString>{"HDMI-1", "DP-1"}));
    choose(full->displayPicker(), 1);
    // The pick is kept by display id and not by position: index 1 is "DP-1", so both the model and
    // the settings hold 9.
    EXPECT_EQ(model->selectedDisplay(), 9u);
    EXPECT_EQ(settings().integer("display"), 9);

    model->setPhase(Phase::casting);
    EXPECT_FALSE(full->displayPicker()->isEnabled());
    model->setPhase(Phase::idle);
    // The display chosen above is gone from this list too, and the one that remains leaves nothing
    // to choose.
    fake->displays = {{7, "HDMI-1"}};
    model->refreshDisplays();
    EXPECT_TRUE(full->page(CastMode::mirror)->isHidden());
}

TEST_F(ViewTest, ExtendNoteWithTheDisplaysLinkOutsideThePanel) {
    model->setMode(CastMode::extend);
    auto* full = place<ModeDetail>(false);
    auto* compact = place<ModeDetail>(true);
    // Checks every page in both layouts: the one for the current mode is visible and the others
    // are not.
    for (auto* detail : {full, compact})
        for (const auto& info : modeTable())
            EXPECT_EQ(detail->page(info.mode)->isVisible(), info.mode == CastMode::extend);
    EXPECT_EQ(compact->findChild<LinkButton*>("arrangeDisplays"), nullptr);
    QTest::mouseClick(full->findChild<LinkButton*>("arrangeDisplays"), Qt::LeftButton);
    // The whole record is compared, so the click must open the settings exactly once and do
    // nothing else.
    EXPECT_EQ(calls, std::vector<std::string>{"open " + displaySettings});

    // A desktop without display settings gets the note alone.
    unopenable.insert(displaySettings);
    // A new detail is built after the address became unopenable. The two placed earlier are not
    // looked at again.
    auto* bare = place<ModeDetail>(false);
    EXPECT_EQ(bare->findChild<LinkButton*>("arrangeDisplays"), nullptr);
    EXPECT_TRUE(bare->page(CastMode::extend)->isVisible());
}

TEST_F(ViewTest, MediaModeSwitchesFromChooserToNowPlayingAndBack) {
    std::vector<bool> compactAsked;
    // Makes a factory that records the compact flag it is given and returns a label findable by
    // name. The inner lambda copies name because it outlives this call, while compactAsked is
    // shared by reference.
    auto maker = [&](const char* name) {
        return [&, name](ViewContext&, bool compact, QWidget* parent) {
            compactAsked.push_back(compact);
            auto* w = new QLabel(name, parent);
            w->setObjectName(name);
            return w;
        };
    };
    // Both factories must be set before the detail is placed, since it calls them while it is
    // being built.
    context->makeMediaDropZone = maker("dropZone");
    context->makeNowPlayingCard = maker("nowPlaying");
    model->setMode(CastMode::media);
    auto* detail = place<ModeDetail>(true);
    // Both widgets are made once, up front. The switches below only change which of them is
    // visible.
    EXPECT_EQ(compactAsked, (std::vector<bool>{true, true}));
    auto* zone = detail->findChild<QLabel*>("dropZone");
    auto* card = detail->findChild<QLabel*>("nowPlaying");
    EXPECT_TRUE(zone->isVisible());
    EXPECT_FALSE(card->isVisible());
    // An empty status is enough: having a value at all brings the card, and nullopt brings the
    // drop zone back.
    model->setNowPlaying(MediaPlayerSession::Status{});
    EXPECT_FALSE(zone->isVisible());
    EXPECT_TRUE(card->isVisible());
    model->setNowPlaying(std::nullopt);
    EXPECT_TRUE(zone->isVisible());
}

// Gives the fake two windows and makes the model anew on top of them. The ids are deliberately not
// in ascending order, so a list sorted by id would show.
class WindowPickerTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        fake->windows = std::vector<X11Window>{window(5, "Firefox", "News - Firefox"), window(3, "Terminal", "Terminal")};
        remakeModel();
    }
    // Runs the event loop until both windows from SetUp have reached the model, and returns false
    // if the limit passes first.
    bool listed() {
        return test::runEventsUntil([&] { return model->windows().size() == 2; }, 30);
    }
};

TEST_F(WindowPickerTest, ComingOnScreenReadsTheWindowsAndAPickChoosesOne) {
    auto* detail = place<ModeDetail>(false);
    auto* picker = detail->findChild<WindowPicker*>();
    // With no windows read, the box holds this one placeholder entry and the model has no
    // selection.
    EXPECT_EQ(items(picker->picker()), std::vector<QString>{"No windows found"});
    EXPECT_FALSE(model->selectedWindow());
    // Not shown in mirror mode: nothing read yet.
    test::drainEvents(0.2);
    EXPECT_TRUE(model->windows().empty());

    model->setMode(CastMode::window);
    ASSERT_TRUE(listed());
    // Entries keep the fake's order. App and title are joined, but the second window, where both
    // are "Terminal", shows the word once.
    EXPECT_EQ(items(picker->picker()), (std::vector<QString>{"Firefox: News - Firefox", "Terminal"}));
    // The model chose the first window.
    EXPECT_EQ(picker->picker()->currentText(), "Firefox: News - Firefox");
    choose(picker->picker(), 1);
    // Index 1 stands for the window with id 3.
    EXPECT_EQ(model->selectedWindow(), 3u);

    model->setPhase(Phase::casting);
    EXPECT_FALSE(picker->isEnabled());
}

TEST_F(WindowPickerTest, RefreshButtonReadsTheListAgain) {
    model->setMode(CastMode::window);
    auto* picker = place<WindowPicker>(false);
    ASSERT_TRUE(listed());
    model->setSelectedWindow(3);
    EXPECT_EQ(picker->picker()->currentText(), "Terminal");
    EXPECT_EQ(picker->refreshButton()->toolTip(), "Refresh window list");

    // A choice that is no longer listed is fixed by the model when the list is read again.
    model->setSelectedWindow(99);
    // An id that is not in the list leaves the box without a current entry, so it does not show a
    // window that was not chosen.
    EXPECT_EQ(picker->picker()->currentIndex(), -1);
    QTest::mouseClick(picker->refreshButton(), Qt::LeftButton);
    // The list is read again outside the click itself, so the test waits. As 99 is not listed, the
    // selection falls to the first window, id 5.
    EXPECT_TRUE(test::runEventsUntil([&] { return model->selectedWindow() == 5u; }, 30));
    EXPECT_EQ(picker->picker()->currentText(), "Firefox: News - Firefox");
}

// On Wayland the X lists are XWayland's: the pickers say the desktop will ask instead.
TEST_F(ViewTest, OnWaylandThePickersLeaveTheChoiceToTheDesktop) {
    // The display server has to be set before remakeModel, so that the new model is made on a
    // Wayland desktop.
    fake->displayServer = DisplayServer::wayland;
    fake->displays = {{7, "XWAYLAND0"}, {9, "XWAYLAND1"}};
    fake->windows = std::vector<X11Window>{window(5, "Firefox", "News - Firefox")};
    remakeModel();
    struct Case {
        CastMode mode;
        QString text;
    };
    const Case cases[] = {
        {CastMode::mirror, "Your desktop asks which screen to share when you start casting."},
        {CastMode::window, "Your desktop asks which window to share when you start casting."},
    };
    // The second round starts in window mode, left over from the first, so selecting mirror also
    // checks the way back.
    for (bool compact : {false, true}) {
        auto* detail = place<ModeDetail>(compact);
        for (const auto& c : cases) {
            model->selectMode(c.mode);
            settle();
            test::drainEvents(0.2);  // a window list, were one read, would arrive now
            QWidget* page = detail->page(c.mode);
            ASSERT_TRUE(page->isVisible()) << compact;
            auto* note = page->findChild<QWidget*>("desktopChoice");
            ASSERT_NE(note, nullptr);
            EXPECT_TRUE(note->isVisible());
            EXPECT_EQ(note->findChild<QLabel*>("text")->text(), c.text);
            // Combo boxes may exist on the page, but none may be visible beside the note.
            for (auto* box : page->findChildren<QComboBox*>()) EXPECT_FALSE(box->isVisible()) << compact;
        }
        EXPECT_FALSE(detail->findChild<WindowPicker*>()->refreshButton()->isVisible());
    }
    // The fake offers two displays and a window, yet the model must have taken none of them.
    EXPECT_TRUE(model->displays().empty());
    EXPECT_TRUE(model->windows().empty());
}

TEST_F(ViewTest, AirPlayHintCountsTheReceivers) {
    auto* hint = place<AirPlayHint>();
    EXPECT_FALSE(hint->isVisible());
    struct Case {
        std::vector<std::string> names;
        QString text;
    };
    // A single receiver is named and several are counted. Going from three to two shows that the
    // text also follows a falling count.
    const Case cases[] = {
        {{"Bedroom Apple TV"}, "Bedroom Apple TV uses AirPlay."},
        {{"A", "B", "C"}, "3 AirPlay TVs found."},
        {{"A", "B"}, "2 AirPlay TVs found."},
    };
    for (const auto& c : cases) {
        model->setAirPlayDevices(c.names);
        settle();
        EXPECT_TRUE(hint->isVisible());
        EXPECT_EQ(hint->findChild<QLabel*>("text")->text(), c.text);
    }
    // The desktop has no mirroring of its own to offer instead.
    EXPECT_EQ(hint->findChild<LinkButton*>(), nullptr);
    model->setAirPlayDevices({});
    EXPECT_FALSE(hint->isVisible());
}

}  // namespace
}  // namespace mira
