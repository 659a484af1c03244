// The settings window and the welcome guide: each change written at once, the tabs locked
// while casting, rows that follow the model, and the guide recording that it was seen.
#include <QTest>

#include "Kit/Environment.h"
#include "Platform/Runtime/Defaults.h"
#include "Support/Product.h"
#include "UI/OnboardingView.h"
#include "UI/SettingsView.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

using Phase = AppModel::Phase;
using test::ViewTest;

// These tests put the real settings window or guide over a model, work the controls as a person
// would, and look for the result in the model, the stored settings and the list of recorded calls.
// They also go the other way, changing the model and reading the widgets. New displays in the fake
// are followed by refreshDisplays(), so that the model takes them in before the rows are checked.
// The last test opens a window of its own to measure heights.
void choose(QComboBox* box, int index) {
    box->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated, which Qt keeps for a choice made by the user,
    // so the signal is sent by hand once the index is in place.
    emit box->activated(index);
}

TEST_F(ViewTest, EachSettingIsWrittenAtOnce) {
    // Set before the view is made, so that whatever goes into the configuration folder lands in
    // the test's own folder.
    test::ScopedEnvironment env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
    auto* view = place<SettingsView>();
    // change works the control and written reads the result back. The audio row has to stay last:
    // it turns the sound off, which disables the speaker switch, and click() on a disabled button
    // does nothing, so silentMac could not be tested after it.
    struct Case {
        const char* key;
        std::function<void()> change;
        std::function<bool()> written;
    } cases[] = {
        {"shareDiagnostics", [&] { view->shareDiagnostics()->click(); },
         [&] { return settings().boolean("shareDiagnostics") == false && !model->shareDiagnostics(); }},
        {"privacyMode", [&] { view->privacyMode()->click(); },
         [&] { return settings().boolean("privacyMode") == true; }},
        {"quality", [&] { choose(view->qualityPicker(), 3); },
         [&] { return settings().integer("quality") == AppModel::qualities()[3].id; }},
        {"bitrate", [&] { choose(view->bitratePicker(), 3); }, [&] { return settings().number("bitrate") == 20.0; }},
        {"delay", [&] { choose(view->latencyPicker(), 0); }, [&] { return settings().integer("delay") == 100; }},
        {"silentMac", [&] { view->silentComputer()->click(); },
         [&] { return settings().boolean("silentMac") == true; }},
        {"audio", [&] { view->sendAudio()->click(); },
         [&] { return settings().boolean("audio") == false; }},
    };
    for (const auto& c : cases) {
        // Brings the control's tab to the front: 2 for audio and silentMac, 1 for quality, bitrate
        // and delay, 0 for the rest. std::string makes == compare the text instead of the
        // pointers.
        view->tabs()->setCurrentIndex(c.key == std::string("audio") || c.key == std::string("silentMac") ? 2
                                      : c.key == std::string("quality") || c.key == std::string("bitrate") ||
                                              c.key == std::string("delay")
                                          ? 1
                                          : 0);
        settle();
        c.change();
        // Read straight after the change, with no event processing by the test in between, so a
        // write put off to a timer would fail.
        EXPECT_TRUE(c.written()) << c.key;
    }
    // With the sound off, the speaker switch cannot be changed.
    EXPECT_FALSE(view->silentComputer()->isEnabled());

    view->tabs()->setCurrentIndex(0);
    settle();
    view->launchAtLogin()->click();
    EXPECT_TRUE(model->launchAtLogin());
    EXPECT_TRUE(view->launchAtLogin()->isChecked());
    view->launchAtLogin()->click();
    EXPECT_FALSE(model->launchAtLogin());
}

TEST_F(ViewTest, VideoAndAudioAreLockedWhileCasting) {
    auto* view = place<SettingsView>();
    // idle comes last, so the tabs must also unlock again after a cast.
    for (Phase phase : {Phase::connecting, Phase::casting, Phase::idle}) {
        model->setPhase(phase);
        const bool idle = phase == Phase::idle;
        EXPECT_TRUE(view->tab(0)->isEnabled());
        EXPECT_EQ(view->tab(1)->isEnabled(), idle);
        EXPECT_EQ(view->tab(2)->isEnabled(), idle);
        EXPECT_TRUE(view->tab(3)->isEnabled());
        // A widget in a disabled page reports itself disabled, so a lock on the page reaches its
        // controls.
        EXPECT_EQ(view->bitratePicker()->isEnabled(), idle);
        EXPECT_EQ(view->sendAudio()->isEnabled(), idle);
    }
}

TEST_F(ViewTest, SettingsRowsFollowTheModel) {
    auto* view = place<SettingsView>();
    // isHidden() looks at the row's own state, so the answer does not depend on which tab is in
    // front.
    EXPECT_TRUE(view->displayRow()->isHidden()) << "one display or none";
    fake->displays = {{7, "HDMI-1"}, {9, "DP-1"}};
    model->refreshDisplays();
    EXPECT_FALSE(view->displayRow()->isHidden());
    choose(view->displayPicker(), 1);
    // The setting holds the display's id, 9, not its position in the list, 1.
    EXPECT_EQ(settings().integer("display"), 9);

    model->setBitrate(12);
    // No entry stands for 12, so the picker selects nothing instead of showing a value near it.
    EXPECT_EQ(view->bitratePicker()->currentIndex(), -1);
    model->setLatency(150);
    EXPECT_EQ(view->latencyPicker()->currentIndex(), -1);
    EXPECT_TRUE(view->latencyDetail()->text().isEmpty());
    model->setLatency(400);
    EXPECT_EQ(view->latencyPicker()->currentText(), "Smooth (400 ms)");
    EXPECT_EQ(view->latencyDetail()->text().toStdString(), AppModel::latencies()[2].detail);

    model->setScreenPermission(false);
    EXPECT_FALSE(view->allowScreen()->isHidden());
    QTest::mouseClick(view->allowScreen(), Qt::LeftButton);
    EXPECT_EQ(calls, std::vector<std::string>{"requestScreenPermission"});
    model->setScreenPermission(true);
    EXPECT_TRUE(view->allowScreen()->isHidden());
    EXPECT_FALSE(view->screenAllowed()->isHidden());

    // Cleared first, so that true afterwards shows the effect of the click.
    model->setShowOnboarding(false);
    QTest::mouseClick(view->showGuide(), Qt::LeftButton);
    EXPECT_TRUE(model->showOnboarding());
    QTest::mouseClick(view->sendReport(), Qt::LeftButton);
    // The list still holds the earlier permission request, so just the last call is compared.
    EXPECT_EQ(calls.back(), "sendReport");
    EXPECT_NE(view->findChild<QLabel*>("updatesNote"), nullptr);
    EXPECT_EQ(view->windowTitle(), "Miravellon Settings");

    // Every control is reached with Tab, named, and a focused one reacts to Return.
    for (auto* control : view->findChildren<QWidget*>()) {
        if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QComboBox*>(control)) continue;
        // TabFocus is one bit of the policy; the mask accepts StrongFocus and WheelFocus as well.
        EXPECT_NE(control->focusPolicy() & Qt::TabFocus, 0) << control->objectName().toStdString();
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
    }
    bool privacy = model->privacyMode();
    view->privacyMode()->setFocus();
    QTest::keyClick(view->privacyMode(), Qt::Key_Return);
    EXPECT_EQ(model->privacyMode(), !privacy);
}

TEST_F(ViewTest, GuideShowsWhatIsInPlace) {
    EXPECT_EQ(OnboardingView::foundText(1), "1 TV found");
    EXPECT_EQ(OnboardingView::foundText(3), "3 TVs found");
    model->setScreenPermission(false);
    auto* guide = place<OnboardingView>();
    EXPECT_TRUE(guide->step(0).done->isHidden());
    EXPECT_EQ(guide->step(0).action, nullptr);
    EXPECT_FALSE(guide->step(1).action->isHidden());
    EXPECT_FALSE(guide->reopen()->isHidden());
    QTest::mouseClick(guide->step(1).action, Qt::LeftButton);
    QTest::mouseClick(guide->reopen(), Qt::LeftButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"requestScreenPermission", "relaunch"}));

    // The guide has already been made here: it has to follow the model without being built again.
    model->setDevices({test::tv("a", "Living Room"), test::tv("b", "Kitchen")});
    model->setScreenPermission(true);
    EXPECT_FALSE(guide->step(0).done->isHidden());
    EXPECT_EQ(guide->step(0).done->text()->text(), "2 TVs found");
    EXPECT_EQ(guide->step(1).done->text()->text(), "Allowed");
    EXPECT_TRUE(guide->step(1).action->isHidden());
    EXPECT_TRUE(guide->reopen()->isHidden());
    EXPECT_TRUE(guide->step(2).done->isHidden());
}

TEST_F(ViewTest, GetStartedRecordsTheGuideAsSeen) {
    model->setShowOnboarding(true);
    auto* guide = place<OnboardingView>();
    int finished = 0;
    guide->onFinished = [&] { ++finished; };

    QTest::mouseClick(guide->privacyLink(), Qt::LeftButton);
    EXPECT_EQ(calls, std::vector<std::string>{"open " + Product::privacyURL()});
    // Absent, not false: opening the privacy page must not write the setting.
    EXPECT_EQ(settings().boolean("onboarded"), std::nullopt);

    // Return finishes the guide, from the button or from anywhere in it.
    for (QWidget* at : {static_cast<QWidget*>(guide->getStarted()), static_cast<QWidget*>(guide)}) {
        // A pass ends with this cleared, so it is set again before the next Return.
        model->setShowOnboarding(true);
        at->setFocus();
        QTest::keyClick(at, Qt::Key_Return);
        EXPECT_FALSE(model->showOnboarding());
    }
    EXPECT_EQ(settings().boolean("onboarded"), true);
    EXPECT_EQ(finished, 2);

    // Every control is reached with Tab and named.
    for (auto* button : guide->findChildren<QAbstractButton*>()) {
        EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus) << button->text().toStdString();
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->text().toStdString();
    }
}

TEST_F(ViewTest, EachTabSetsTheWindowHeightWithNothingCutOff) {
    // Two displays make the display row appear, so the General tab is measured with its extra row.
    fake->displays = {{7, "HDMI-1"}, {9, "DP-1"}};
    model->refreshDisplays();
    SettingsView window(*context);
    window.show();
    std::vector<int> heights;
    for (int i = 0; i < 4; ++i) {
        window.tabs()->setCurrentIndex(i);
        QApplication::processEvents();
        QWidget* page = window.tab(i);
        EXPECT_EQ(window.width(), 500);
        EXPECT_GE(page->height(), page->layout()->totalMinimumSize().height()) << i;
        // The tab's own height, or more when its content needs it.
        if (i == 0)
            EXPECT_GE(page->height(), 420);
        else
            EXPECT_EQ(page->height(), 330) << i;
        heights.push_back(window.height());
    }
    EXPECT_GT(heights[0], heights[1]) << "the General tab is the tallest";
    // Both pages are 330 high, so switching between them must not change the window.
    EXPECT_EQ(heights[1], heights[2]);
}

}  // namespace
}  // namespace mira
