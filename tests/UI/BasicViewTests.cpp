/*
 * Tests the small views that make up the window by changing the shared model and reading back what
 * the views then show. A test usually places a view in the fixture's host, sets devices, selection
 * or phase on `model`, and looks up child widgets by type or object name to compare text, fill and
 * visibility. Input goes the other way: simulated clicks and keys reach the views, and `calls` or
 * the model's selection shows what came of them. Checks that depend on layout or delayed events
 * call settle() or run the event loop first.
 */
#include <QTest>

#include "UI/Card.h"
#include "UI/CastButton.h"
#include "UI/DeviceList.h"
#include "UI/IconTile.h"
#include "UI/LinkButton.h"
#include "UI/SectionLabel.h"
#include "UI/Spinner.h"
#include "UI/StatusDot.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"
#include "UI/Symbols.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

using Phase = AppModel::Phase;
using test::tv;
using test::ViewTest;
using Kind = Theme::Fill::Kind;

// The search goes through nested children too. A missing label yields a text no view shows, so the
// comparison fails readably instead of crashing on null.
QString labelText(QWidget* view, const char* name) {
    auto* label = view->findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

// Whether the image has any pixel that is not fully transparent.
bool drawsSomething(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    // Also the answer for a null image, whose height of 0 skips both loops.
    return false;
}

TEST(Symbols, EveryNamedSymbolHasItsFileInTheIconSet) {
    // EXPECT rather than ASSERT keeps the walk going, so one run names each symbol without a file.
    for (const auto& [name, relative] : Symbols::table()) {
        EXPECT_TRUE(Symbols::file(name)) << name << " -> " << relative;
    }
}

class SymbolViewTest : public ViewTest {
protected:
    // The icon folder is set through a static call, so a test's choice would outlast the test and
    // reach later ones in the same process. It is cleared before the base class takes the fixture
    // down.
    void TearDown() override {
        Symbols::useFolderForTesting({});
        ViewTest::TearDown();
    }
};

TEST_F(SymbolViewTest, DrawsTheSymbolInTheAskedColourAndSize) {
    // The last argument is the pixel ratio: at 1.0 the asked size of 16 is also the size in real
    // pixels, which the next check relies on.
    QImage image = Symbols::pixmap("tv", QColor(255, 0, 0), 16, 1.0).toImage();
    ASSERT_EQ(image.size(), QSize(16, 16));
    ASSERT_TRUE(drawsSomething(image));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            QRgb p = image.pixel(x, y);
            // Fully opaque pixels must match exactly. Those on smoothed edges are left out, since
            // storing colour multiplied by a partial alpha can round it.
            if (qAlpha(p) == 255) {
                EXPECT_TRUE(qRed(p) == 255 && qGreen(p) == 0 && qBlue(p) == 0);
            }
        }
}

TEST_F(SymbolViewTest, AMissingSymbolDrawsNothingAndBreaksNoView) {
    EXPECT_TRUE(Symbols::pixmap("no.such.symbol", Qt::black, 16).isNull());
    // Nothing in this test creates this subfolder, so even a symbol that is in the table has no
    // file to load.
    Symbols::useFolderForTesting(dir.path() / "no-icons");
    EXPECT_FALSE(Symbols::file("tv"));
    EXPECT_TRUE(Symbols::pixmap("tv", Qt::black, 16).isNull());
    // Placed after the folder was switched, so the button is built with no icon to be found and
    // still has to show its title and paint itself.
    auto* button = place<CastButton>(46.0);
    EXPECT_EQ(labelText(button, "title"), "Start Casting");
    EXPECT_FALSE(button->grab().isNull());
}

TEST_F(ViewTest, CardPadsItsContentAndSectionLabelIsUpperCase) {
    auto* content = new QLabel("inside");
    content->setFixedSize(100, 20);
    auto* card = new Card(12, content, host.get());
    hostBox->addWidget(card);
    // The layout has to run first, or the geometry read below would be the one from before the
    // card was fitted.
    settle();
    EXPECT_EQ(content->geometry().topLeft(), QPoint(12, 12));
    // The padding of 12 counts above and below: 20 + 2 * 12 = 44.
    EXPECT_EQ(card->height(), 20 + 24);
    // It takes the full width of its host.
    EXPECT_EQ(card->width(), host->contentsRect().width() - hostBox->contentsMargins().left() -
                                 hostBox->contentsMargins().right());
    EXPECT_TRUE(drawsSomething(card->grab().toImage()));

    SectionLabel label("Cast to");
    EXPECT_EQ(label.text(), "CAST TO");
}

// One state of the model and what the button must show for it. With both select flags false
// nothing is selected; if both were true, selectListed would win.
struct ButtonCase {
    const char* what;
    Phase phase;
    bool waiting;
    bool selectListed;  // select "tv1", which is listed
    bool selectGone;    // select a TV that is not listed
    const char* title;
    bool enabled;
    Kind fill;
    bool spinner;
    // Null where the spinner takes the symbol's place, which skips the check of its name.
    const char* symbol;
};

// The cases run in order on one view, so moving from one state to the next is tested as well. Each
// case sets selection, permission and phase afresh, so nothing leaks in from the case before.
TEST_F(ViewTest, CastButtonFollowsPhasePermissionAndSelection) {
    // A vanished TV still counts as a selection: the button stays enabled, but without a listed
    // name its title falls back to "Start Casting". Casting needs no selection at all for the
    // button to be enabled, because it must be possible to stop.
    const ButtonCase cases[] = {
        {"no TV", Phase::idle, false, false, false, "Start Casting", false, Kind::gradient, false, "play.tv.fill"},
        {"TV chosen", Phase::idle, false, true, false, "Cast to Living Room", true, Kind::gradient, false,
         "play.tv.fill"},
        {"chosen TV vanished", Phase::idle, false, false, true, "Start Casting", true, Kind::gradient, false,
         "play.tv.fill"},
        {"parked, TV vanished", Phase::idle, true, false, true, "Waiting for permission\u2026  (tap to cancel)", true,
         Kind::gradient, true, nullptr},
        {"connecting", Phase::connecting, false, true, false, "Connecting\u2026  (tap to cancel)", true, Kind::stop,
         true, nullptr},
        {"casting", Phase::casting, false, true, false, "Stop Casting", true, Kind::stop, false, "stop.fill"},
        {"casting, nothing chosen", Phase::casting, false, false, false, "Stop Casting", true, Kind::stop, false,
         "stop.fill"},
    };
    model->setDevices({tv("tv1", "Living Room", "Chromecast")});
    auto* view = place<CastButton>(46.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "gone" is an id that the device list set above does not hold.
        model->setSelectedDevice(c.selectListed ? std::optional<std::string>("tv1")
                                 : c.selectGone ? std::optional<std::string>("gone")
                                                : std::nullopt);
        model->setWaitingForPermission(c.waiting);
        model->setPhase(c.phase);
        settle();
        EXPECT_EQ(labelText(view, "title").toStdString(), c.title);
        EXPECT_EQ(view->button()->isEnabled(), c.enabled);
        EXPECT_DOUBLE_EQ(view->button()->opacity(), c.enabled ? 1.0 : 0.45);
        EXPECT_EQ(view->button()->fill().kind, c.fill);
        EXPECT_EQ(view->findChild<Spinner*>()->isVisible(), c.spinner);
        auto* symbol = view->findChild<SymbolView*>();
        // Spinner and symbol share one place, so exactly one of them is visible in any case.
        EXPECT_EQ(symbol->isVisible(), !c.spinner);
        if (c.symbol) {
            EXPECT_EQ(symbol->symbol(), c.symbol);
        }
    }
}

TEST_F(ViewTest, CastButtonPressAndReturnCallToggleOnlyWhileEnabled) {
    auto* view = place<CastButton>(38.0);
    EXPECT_GE(view->button()->height(), 38);
    // Qt matches a window's shortcuts while that window is active, so without this wait the Return
    // key could go unheard and the later count would fail.
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));

    // No TV is selected yet, so the button is disabled and neither the click nor the key may get
    // through.
    QTest::mouseClick(view->button(), Qt::LeftButton);
    QTest::keyClick(host.get(), Qt::Key_Return);
    // A key press reaches the action with a delay, so the empty list proves something only after
    // events had time to run.
    test::drainEvents(0.3);
    EXPECT_TRUE(calls.empty());

    model->setDevices({tv("tv1", "Den")});
    model->setSelectedDevice("tv1");
    QTest::mouseClick(view->button(), Qt::LeftButton);
    // A mouse click acts at once, so no waiting is needed here, unlike for the key below.
    EXPECT_EQ(calls.size(), 1u);
    // The key presses the button visibly, then clicks it.
    QTest::keyClick(host.get(), Qt::Key_Return);
    EXPECT_TRUE(test::runEventsUntil([&] { return calls.size() == 2; }, 10));
    // With a modifier it is another shortcut.
    QTest::keyClick(host.get(), Qt::Key_Return, Qt::ShiftModifier);
    test::drainEvents(0.3);
    EXPECT_EQ(calls, (std::vector<std::string>{"toggleCasting", "toggleCasting"}));
}

TEST_F(ViewTest, StatusPillColourGlowAndText) {
    struct Case {
        Phase phase;
        bool devices;
        QColor color;
        bool glow;
    };
    // Whether devices are known changes the colour only while idle: orange without, gray with.
    // Connecting is yellow either way.
    const Case cases[] = {
        {Phase::idle, false, Theme::orange(), false},   {Phase::idle, true, Theme::gray(), false},
        {Phase::connecting, true, Theme::yellow(), false}, {Phase::connecting, false, Theme::yellow(), false},
        {Phase::casting, true, Theme::green(), true},
    };
    auto* pill = place<StatusPill>();
    auto* dot = pill->findChild<StatusDot*>();
    for (const auto& c : cases) {
        model->setDevices(c.devices ? std::vector<CastDevice>{tv("a", "A")} : std::vector<CastDevice>{});
        model->setPhase(c.phase);
        // Read straight after the setters without settle(), so the pill has to follow the model
        // synchronously.
        EXPECT_EQ(dot->color(), c.color) << int(c.phase) << c.devices;
        EXPECT_EQ(dot->glows(), c.glow) << int(c.phase) << c.devices;
    }
    // The phase is casting by now, yet the text is unchanged: it comes from the model's status
    // text, not from the phase.
    EXPECT_EQ(labelText(pill, "statusText"), "Ready to cast");
    model->setStatusText("Casting to Den");
    EXPECT_EQ(labelText(pill, "statusText"), "Casting to Den");
}

class DeviceListTest : public ViewTest {
protected:
    std::vector<QString> names(DeviceList* list) {
        std::vector<QString> out;
        for (auto* row : list->rows()) out.push_back(labelText(row, "name"));
        return out;
    }
    // The second line of each row, empty when it has none.
    std::vector<QString> secondLines(DeviceList* list) {
        std::vector<QString> out;
        for (auto* row : list->rows()) {
            // The label must exist in each row, since it is used without a null check; a row with
            // nothing to say hides it. Visibility also depends on the parents, so this works for a
            // list that is on screen.
            auto* label = row->findChild<QLabel*>("secondLine");
            out.push_back(label->isVisible() ? label->text() : QString());
        }
        return out;
    }
};

TEST_F(DeviceListTest, EmptyStateOffersAddingATVByAddress) {
    auto* list = place<DeviceList>(false);
    EXPECT_TRUE(list->emptyState()->isVisible());
    EXPECT_TRUE(list->rows().empty());
    // The link reports the wish to add a TV through the model's action, which the fixture records
    // by name.
    QTest::mouseClick(list->findChild<LinkButton*>("addTV"), Qt::LeftButton);
    EXPECT_EQ(calls, std::vector<std::string>{"promptAddDevice"});

    model->setDevices({tv("a", "Den")});
    settle();
    EXPECT_FALSE(list->emptyState()->isVisible());
    EXPECT_EQ(list->rows().size(), 1u);
}

TEST_F(DeviceListTest, RowsShowNameModelSelectionAndTheTVBeingCastTo) {
    model->setDevices({tv("a", "Den", "Chromecast"), tv("b", "Kitchen"), tv("c", "Den", "Google TV")});
    auto* list = place<DeviceList>(false);
    // The same model feeds a full and a compact list. The compact one leaves out the model names
    // but still shows "Casting now".
    auto* compact = place<DeviceList>(true);
    EXPECT_EQ(names(list), (std::vector<QString>{"Den", "Kitchen", "Den"}));
    EXPECT_EQ(secondLines(list), (std::vector<QString>{"Chromecast", "", "Google TV"}));
    EXPECT_EQ(secondLines(compact), (std::vector<QString>{"", "", ""}));

    model->setSelectedDevice("b");
    // These row pointers are used again after later model changes, which relies on rows being kept
    // while their ids stay listed.
    auto rows = list->rows();
    EXPECT_FALSE(rows[0]->findChild<SymbolView*>("checkmark")->isVisible());
    EXPECT_TRUE(rows[1]->findChild<SymbolView*>("checkmark")->isVisible());
    EXPECT_EQ(rows[1]->findChild<IconTile*>()->fill().kind, Kind::gradient);
    EXPECT_EQ(rows[0]->findChild<IconTile*>()->fill().kind, Kind::color);
    EXPECT_EQ(rows[1]->button()->fill().kind, Kind::color);
    EXPECT_EQ(rows[0]->button()->fill().kind, Kind::clear);

    // Names are compared: both TVs called Den show the cast.
    model->setCastingDeviceName("Den");
    // A casting name alone changes nothing; the rows show it once the phase is casting.
    EXPECT_EQ(secondLines(list), (std::vector<QString>{"Chromecast", "", "Google TV"}));
    model->setPhase(Phase::casting);
    EXPECT_EQ(secondLines(list), (std::vector<QString>{"Casting now", "", "Casting now"}));
    EXPECT_EQ(secondLines(compact), (std::vector<QString>{"Casting now", "", "Casting now"}));
    EXPECT_EQ(rows[0]->findChild<IconTile*>()->symbol()->symbol(), "tv.inset.filled");
    EXPECT_EQ(rows[1]->findChild<IconTile*>()->symbol()->symbol(), "tv");
}

TEST_F(DeviceListTest, ClickSelectsOnlyWhileIdleAndSavesTheChoice) {
    model->setDevices({tv("a", "Den"), tv("b", "Kitchen")});
    auto* list = place<DeviceList>(false);
    QTest::mouseClick(list->rows()[1]->button(), Qt::LeftButton);
    EXPECT_EQ(model->selectedDevice(), "b");
    EXPECT_EQ(settings().string("device"), "b");

    // "b" is selected and the click goes to the row of "a", so a click that got through would show
    // as a changed selection.
    for (Phase phase : {Phase::connecting, Phase::casting}) {
        model->setPhase(phase);
        QTest::mouseClick(list->rows()[0]->button(), Qt::LeftButton);
        EXPECT_EQ(model->selectedDevice(), "b");
    }
    // The same click works again once idle, which shows that the phase blocked it in the loop and
    // not the row itself.
    model->setPhase(Phase::idle);
    QTest::mouseClick(list->rows()[0]->button(), Qt::LeftButton);
    EXPECT_EQ(model->selectedDevice(), "a");
}

TEST_F(DeviceListTest, RowsAreKeptByIdWhenTheListChanges) {
    model->setDevices({tv("a", "Den"), tv("b", "Kitchen"), tv("c", "Office")});
    auto* list = place<DeviceList>(false);
    auto before = list->rows();
    model->setDevices({tv("c", "Office"), tv("a", "Den (2)")});
    auto after = list->rows();
    ASSERT_EQ(after.size(), 2u);
    // Compares pointers, not texts: "c" moves from index 2 to 0 and "a" from 0 to 1, each with its
    // old widget. The row of the removed "b", before[1], may be gone and must not be touched.
    EXPECT_EQ(after[0], before[2]);
    EXPECT_EQ(after[1], before[0]);
    EXPECT_EQ(names(list), (std::vector<QString>{"Office", "Den (2)"}));
}

TEST_F(DeviceListTest, HoverTintsOnlyUnselectedRows) {
    model->setDevices({tv("a", "Den"), tv("b", "Kitchen")});
    model->setSelectedDevice("a");
    auto* list = place<DeviceList>(false);
    auto rows = list->rows();
    for (auto* row : rows) {
        // The event is sent directly to the button, so the result does not depend on where the
        // real pointer is.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(row->button(), &enter);
    }
    QColor selectedTint = Theme::accent();
    selectedTint.setAlphaF(0.1f);
    // Hovering leaves the selected row's accent tint as it was, while the other row gets a fainter
    // one.
    EXPECT_EQ(rows[0]->button()->fill(), Theme::Fill::of(selectedTint));
    EXPECT_EQ(rows[1]->button()->fill(), Theme::Fill::of(Theme::primary(rows[1], 0.05)));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(rows[1]->button(), &leave);
    EXPECT_EQ(rows[1]->button()->fill().kind, Kind::clear);
}

}  // namespace
}  // namespace mira
