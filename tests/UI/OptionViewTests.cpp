/*
 * Tests the quality buttons, option switches, statistics chips, banners and app icon, mostly as
 * widgets placed in a test host. Model changes go in and visibility, text and size are checked;
 * clicks go the other way, into the model or into the record of calls. settle runs before checks
 * that need the layout brought up to date. Controls whose make-up depends on the desktop or on
 * rendering mode are built after that state is set, because they take it up at construction.
 */
#include <QPushButton>
#include <QTest>

#include "Platform/Desktop/Workspace.h"
#include "UI/AppIconView.h"
#include "UI/AudioPermissionBanner.h"
#include "UI/ErrorBanner.h"
#include "UI/FittingLabel.h"
#include "UI/LinkButton.h"
#include "UI/LockedNote.h"
#include "UI/OptionToggle.h"
#include "UI/PermissionBanner.h"
#include "UI/QualityPicker.h"
#include "UI/StatsStrip.h"
#include "UI/Theme.h"
#include "UI/TileButton.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

using Phase = AppModel::Phase;
using test::ViewTest;
using Kind = Theme::Fill::Kind;

// The object name is the button's title. The result is null when no button has that title.
TileButton* qualityButton(QualityPicker* picker, const char* title) {
    return picker->findChild<TileButton*>(title);
}

TEST_F(ViewTest, QualityButtonsChooseThePresetAndTheNativeHintFollowsIt) {
    auto* picker = place<QualityPicker>();
    ASSERT_EQ(picker->buttons().size(), 4u);
    std::vector<QString> titles;
    for (auto* b : picker->buttons()) titles.push_back(b->objectName());
    EXPECT_EQ(titles, (std::vector<QString>{"Native 4K", "Ultra", "High", "Light"}));
    // "High" is the first start's choice.
    EXPECT_EQ(qualityButton(picker, "High")->fill().kind, Kind::gradient);
    EXPECT_EQ(qualityButton(picker, "Ultra")->fill().kind, Kind::color);
    EXPECT_FALSE(picker->hint()->isVisible());

    QTest::mouseClick(qualityButton(picker, "Native 4K"), Qt::LeftButton);
    // The id is not the button's position: "Native 4K" stands first but has id 3, and "Light"
    // stands last with id 2.
    EXPECT_EQ(model->qualityID(), 3);
    EXPECT_EQ(settings().integer("quality"), 3);
    EXPECT_TRUE(picker->hint()->isVisible());
    EXPECT_EQ(qualityButton(picker, "Native 4K")->fill().kind, Kind::gradient);
    EXPECT_EQ(qualityButton(picker, "High")->fill().kind, Kind::color);

    QTest::mouseClick(qualityButton(picker, "Light"), Qt::LeftButton);
    EXPECT_EQ(model->qualityID(), 2);
    EXPECT_FALSE(picker->hint()->isVisible());
}

TEST_F(ViewTest, WhileACastRunsQualityIsLockedAndTheNoteShows) {
    auto* picker = place<QualityPicker>();
    auto* note = place<LockedNote>();
    // Set on the model directly, to a preset other than the one clicked below, so an accepted
    // click would change the id.
    model->setQualityID(3);
    EXPECT_FALSE(note->isVisible());
    for (Phase phase : {Phase::connecting, Phase::casting}) {
        model->setPhase(phase);
        settle();
        QTest::mouseClick(qualityButton(picker, "Ultra"), Qt::LeftButton);
        EXPECT_EQ(model->qualityID(), 3);
        EXPECT_FALSE(qualityButton(picker, "Ultra")->isEnabled());
        EXPECT_TRUE(note->isVisible());
        // The hint depends on the chosen preset and not on the phase, so it stays while the choice
        // is locked.
        EXPECT_TRUE(picker->hint()->isVisible());
    }
    model->setPhase(Phase::idle);
    EXPECT_FALSE(note->isVisible());
    EXPECT_TRUE(qualityButton(picker, "Ultra")->isEnabled());
}

TEST_F(ViewTest, QualityDetailShrinksBeforeItIsCut) {
    // 10 is the full font size and 0.8 the smallest factor allowed, so the text may shrink to 8
    // and no further.
    FittingLabel label(10, 0.8);
    label.setText("Up to 4K \u00B7 60 fps");
    label.resize(1000, 20);
    EXPECT_DOUBLE_EQ(label.fittedSize(), 10);
    // Measured in the theme's font at full size. A label with 90 percent of this width needs a
    // font of about 9, which lies between the two limits.
    const double full = QFontMetricsF(Theme::font(10)).horizontalAdvance(label.text());
    label.resize(int(full * 0.9), 20);
    EXPECT_LT(label.fittedSize(), 10);
    EXPECT_GE(label.fittedSize(), 8);
    // Five pixels cannot hold the text even at 8, so the size stops at the lower limit and the
    // text is cut.
    label.resize(5, 20);
    EXPECT_DOUBLE_EQ(label.fittedSize(), 8);
}

TEST_F(ViewTest, OptionSwitchAsksTheHostAndShowsTheHostsValue) {
    std::vector<bool> asked;
    // The row starts switched on and has no subtitle. The host is its parent and so owns it.
    auto* row = new OptionToggle("speaker.wave.2.fill", "Sound on TV", std::nullopt, true,
                                 [&](bool on) { asked.push_back(on); }, host.get());
    hostBox->addWidget(row);
    settle();
    EXPECT_EQ(row->findChild<QLabel*>("subtitle"), nullptr);
    QTest::mouseClick(row->control(), Qt::LeftButton);
    // The setter receives the value asked for, the opposite of the one shown: the row is on, so it
    // gets false.
    EXPECT_EQ(asked, std::vector<bool>{false});
    // Until the host redraws with the new value, the switch keeps showing the old one.
    EXPECT_TRUE(row->control()->on());
    // Plays the host's part by redrawing with the new value. setOn does not call the setter, as
    // the list below gains only the entry from the second click.
    row->setOn(false);
    QTest::mouseClick(row->control(), Qt::LeftButton);
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));

    auto* described = new OptionToggle("bell.slash.fill", "Privacy Mode", QString("Hides notifications"), false,
                                       nullptr, host.get());
    hostBox->addWidget(described);
    EXPECT_EQ(described->findChild<QLabel*>("subtitle")->text(), "Hides notifications");
    // A row without a setter ignores the click.
    QTest::mouseClick(described->control(), Qt::LeftButton);
}

TEST_F(ViewTest, RenderedSwitchIsAStillPictureWithTheKnobAtTheValuesEnd) {
    // The flag is static, so it is switched back before anything else can see it. It is on only
    // while the two rows are built, and the later click still does nothing: a row keeps the state
    // it was built under.
    UIRenderer::setRendering(true);
    std::vector<bool> asked;
    auto* on = new OptionToggle("timer", "On", std::nullopt, true, [&](bool v) { asked.push_back(v); }, host.get());
    auto* off = new OptionToggle("timer", "Off", std::nullopt, false, nullptr, host.get());
    UIRenderer::setRendering(false);
    hostBox->addWidget(on);
    hostBox->addWidget(off);
    settle();
    QTest::mouseClick(on->control(), Qt::LeftButton);
    EXPECT_TRUE(asked.empty());

    // The margin below 255 lets a slightly tinted or smoothed pixel still count as white.
    auto isWhite = [](QRgb p) { return qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240; };
    QImage onImage = on->control()->grab().toImage(), offImage = off->control()->grab().toImage();
    // Stops the test if the picture has another size, since the fixed pixel positions below would
    // then miss the knob or fall outside.
    ASSERT_EQ(onImage.size(), QSize(30, 18));
    // The knob's centre at either end: half the height of 18 gives 9 down and 9 in from the left,
    // and 30 - 9 = 21 is the same distance from the right.
    const int y = 9, leading = 9, trailing = 21;
    EXPECT_TRUE(isWhite(onImage.pixel(trailing, y)));
    EXPECT_FALSE(isWhite(onImage.pixel(leading, y)));
    EXPECT_TRUE(isWhite(offImage.pixel(leading, y)));
    EXPECT_FALSE(isWhite(offImage.pixel(trailing, y)));
}

TEST(StatsChips, TextsRoundToTheirDecimalsAndCompactDropsResolutionAndSoundText) {
    CastSession::LiveStats stats;
    // Each value lies off its rounded form: 29.6 becomes 30 fps, 8.04 becomes 8.0 Mbps and 12.4
    // becomes 12 ms. Of the picture size only the height is shown, as 1080p.
    stats.fps = 29.6;
    stats.mbps = 8.04;
    stats.rttMs = 12.4;
    stats.width = 1920;
    stats.height = 1080;
    stats.audio = true;
    using Chip = StatsStrip::Chip;
    EXPECT_EQ(StatsStrip::chips(stats, false),
              (std::vector<Chip>{{"rectangle.on.rectangle", "1080p"},
                                 {"speedometer", "30 fps"},
                                 {"antenna.radiowaves.left.and.right", "8.0 Mbps"},
                                 {"timer", "12 ms"},
                                 {"speaker.wave.2.fill", "Sound"}}));
    // Compact leaves out the resolution chip altogether, but keeps the sound chip as a symbol with
    // empty text.
    EXPECT_EQ(StatsStrip::chips(stats, true),
              (std::vector<Chip>{{"speedometer", "30 fps"},
                                 {"antenna.radiowaves.left.and.right", "8.0 Mbps"},
                                 {"timer", "12 ms"},
                                 {"speaker.wave.2.fill", ""}}));
    // Without sound the last chip goes, leaving three in compact form and the timer at the end of
    // the full form.
    stats.audio = false;
    EXPECT_EQ(StatsStrip::chips(stats, true).size(), 3u);
    EXPECT_EQ(StatsStrip::chips(stats, false).back().symbol, "timer");
}

TEST_F(ViewTest, StatsStripShowsOnlyWhileThereAreStats) {
    auto* strip = place<StatsStrip>(false);
    EXPECT_FALSE(strip->isVisible());
    // Taken while the strip is hidden, as the height the host must return to once the stats are
    // gone.
    const int without = host->sizeHint().height();
    CastSession::LiveStats stats;
    stats.height = 720;
    model->setStats(stats);
    settle();
    EXPECT_TRUE(strip->isVisible());
    // Only the height is set, yet four chips appear: zero values are shown too, and just the sound
    // chip is missing.
    EXPECT_EQ(strip->shown().size(), 4u);
    EXPECT_GT(strip->height(), 0);
    model->setStats(std::nullopt);
    settle();
    EXPECT_FALSE(strip->isVisible());
    EXPECT_EQ(host->sizeHint().height(), without) << "a hidden view takes no space";
}

TEST_F(ViewTest, ErrorBannerReportLinkAndClose) {
    auto* banner = place<ErrorBanner>();
    EXPECT_FALSE(banner->isVisible());
    model->setLastError("The TV closed the connection.");
    settle();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->findChild<QLabel*>("message")->text(), "The TV closed the connection.");
    // An error message alone shows the banner without the report link. The link needs a failure
    // set in the model as well.
    EXPECT_FALSE(banner->findChild<LinkButton*>("report")->isVisible());

    model->setLastFailure("tls");
    settle();
    auto* report = banner->findChild<LinkButton*>("report");
    ASSERT_TRUE(report->isVisible());
    QTest::mouseClick(report, Qt::LeftButton);
    EXPECT_EQ(calls, std::vector<std::string>{"sendReport"});
    EXPECT_TRUE(banner->isVisible()) << "the report link does not close the banner";

    QTest::mouseClick(banner->findChild<TileButton*>("close"), Qt::LeftButton);
    // Closing clears both the error and the failure in the model, so the report link cannot carry
    // over to a later error.
    EXPECT_FALSE(model->lastError());
    EXPECT_FALSE(model->lastFailure());
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(ViewTest, ALongErrorWrapsInsideTheBanner) {
    auto* banner = place<ErrorBanner>();
    model->setLastError("short");
    settle();
    // The height of a one-line message is the measure for the long one, which keeps the check
    // independent of the font.
    const int oneLine = banner->findChild<QLabel*>("message")->height();
    std::string text;
    for (int i = 0; i < 10; ++i) text += "The TV stopped answering while the stream started. ";
    model->setLastError(text);
    settle();
    auto* message = banner->findChild<QLabel*>("message");
    EXPECT_GT(message->height(), 2 * oneLine);
    // The text has to grow downwards; the banner may not become wider than the host.
    EXPECT_LE(banner->width(), host->width());
}

TEST_F(ViewTest, ScreenRecordingBannerAsksForAccessOrReopens) {
    // Permission is taken away before the banner is placed, so it must be visible from the start
    // and not only after a change.
    model->setScreenPermission(false);
    auto* banner = place<PermissionBanner>();
    ASSERT_TRUE(banner->isVisible());
    QTest::mouseClick(banner->findChild<QPushButton*>("openSettings"), Qt::LeftButton);
    QTest::mouseClick(banner->findChild<QPushButton*>("reopen"), Qt::LeftButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"requestScreenPermission", "relaunch"}));

    model->setScreenPermission(true);
    EXPECT_FALSE(banner->isVisible());

    // Where the desktop has no privacy settings, only reopening is offered.
    unopenable.insert(std::string(Workspace::privacySettingsAddress));
    model->setScreenPermission(false);
    // The address was made unopenable first, so this banner is built without the settings button.
    auto* bare = place<PermissionBanner>();
    EXPECT_EQ(bare->findChild<QPushButton*>("openSettings"), nullptr);
    EXPECT_NE(bare->findChild<QPushButton*>("reopen"), nullptr);
}

TEST_F(ViewTest, SystemAudioBannerFollowsTheNeedAndAsksTheModel) {
    auto* full = place<AudioPermissionBanner>(false);
    auto* compact = place<AudioPermissionBanner>(true);
    EXPECT_FALSE(full->isVisible());
    model->setAudioPermissionNeeded(true);
    settle();
    EXPECT_TRUE(full->isVisible());
    EXPECT_TRUE(compact->isVisible());
    // Only the full form carries the explanation; the compact one leaves the label out instead of
    // hiding it.
    EXPECT_NE(full->findChild<QLabel*>("explanation"), nullptr);
    EXPECT_EQ(compact->findChild<QLabel*>("explanation"), nullptr);
    QTest::mouseClick(compact->findChild<QPushButton*>("openSettings"), Qt::LeftButton);
    // Both banners share one model, but only the compact one was clicked, so there is exactly one
    // call.
    EXPECT_EQ(calls, std::vector<std::string>{"allowSystemAudio"});
    model->setAudioPermissionNeeded(false);
    EXPECT_FALSE(full->isVisible());
}

TEST_F(ViewTest, AppIconIsDrawnAtItsSize) {
    for (int size : {32, 46, 72, 80}) {
        // The icon is never placed or shown; grab draws it into a picture on its own.
        AppIconView icon(size);
        QImage image = icon.grab().toImage();
        EXPECT_EQ(image.size(), QSize(size, size));
        // The centre pixel must not be fully transparent, which tells a drawn icon from an empty
        // picture of the right size.
        EXPECT_NE(qAlpha(image.pixel(size / 2, size / 2)), 0) << size;
    }
}

}  // namespace
}  // namespace mira
