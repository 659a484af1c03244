// What the views look like in their pictures: text from outside shown as written, label
// colours inside tiles, the dimmed cast button, wrapped texts beside links, font sizes at
// other screen resolutions and numbers under a decimal-comma locale.
#include <QFontInfo>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <string>

#include "Kit/ChildProcess.h"
#include "Kit/CommaLocale.h"
#include "UI/AirPlayHint.h"
#include "UI/CastButton.h"
#include "UI/DeviceList.h"
#include "UI/ErrorBanner.h"
#include "UI/LineLabel.h"
#include "UI/LinkButton.h"
#include "UI/MainWindow.h"
#include "UI/MediaSummary.h"
#include "UI/MenuBarPanel.h"
#include "UI/ModeDetail.h"
#include "UI/ModePicker.h"
#include "UI/QualityPicker.h"
#include "UI/StatsStrip.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"
#include "UI/TileButton.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

using Phase = AppModel::Phase;
using test::tv;
using test::ViewTest;

// The first label of `tile` that shows a text.
QLabel* textIn(QWidget* tile) {
    // Symbols are found as QLabels too, so they have to be skipped to reach the text.
    for (auto* label : tile->findChildren<QLabel*>())
        if (!qobject_cast<SymbolView*>(label)) return label;
    // Callers must allow for null; the colour test asserts on the label before using it.
    return nullptr;
}

QString labelText(QWidget* view, const char* name) {
    auto* label = view->findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

TEST_F(ViewTest, TextFromOutsideIsShownAsWritten) {
    // Markup that, read as such, shows a large picture or large red text.
    const QString picture = QString::fromStdString((dir.path() / "big.png").string());
    // The file really exists and is large, so markup taken as such would visibly stretch the row.
    // The same goes for the 60 px text further down.
    QImage big(300, 300, QImage::Format_RGB32);
    big.fill(Qt::red);
    ASSERT_TRUE(big.save(picture));
    const std::string image = "<img src=\"" + picture.toStdString() + "\"> Den";
    const std::string styled = "<b style='color:red;font-size:60px'>Big</b> TV";
    model->setDevices({tv("a", image, "<i>Chromecast</i>"), tv("b", styled)});
    // Selecting "a" brings its markup into the cast button's title as well.
    model->setSelectedDevice("a");
    model->setAirPlayDevices({image});
    model->setStatusText("<h1>Casting</h1>");
    model->setLastError(styled);
    place<CastButton>(46.0);
    auto* list = place<DeviceList>(false);
    auto* hint = place<AirPlayHint>();
    auto* pill = place<StatusPill>();
    auto* banner = place<ErrorBanner>();
    // The whole window and panel too, every row of them, whatever each shows now.
    place<MainWindow>();
    place<MenuBarPanel>();
    // Grabbing lays out and paints the whole host, so the size hints below belong to views that
    // have really been drawn.
    ASSERT_FALSE(host->grab().isNull());

    // A QLabel's default format guesses from the text whether it is markup. Only an explicit plain
    // format rules that out, so a new label anywhere in these views that keeps the default fails
    // here.
    for (auto* label : host->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_EQ(labelText(host.get(), "title").toStdString(), "Cast to " + image);
    auto rows = list->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(labelText(rows[0], "name").toStdString(), image);
    EXPECT_EQ(labelText(rows[0], "secondLine"), "<i>Chromecast</i>");
    EXPECT_EQ(labelText(rows[1], "name").toStdString(), styled);
    EXPECT_EQ(labelText(hint, "text").toStdString(), image + " uses AirPlay.");
    EXPECT_EQ(labelText(pill, "statusText"), "<h1>Casting</h1>");
    EXPECT_EQ(labelText(banner, "message").toStdString(), styled);
    // One line of text each: neither the picture nor the large font was drawn.
    for (auto* row : rows) EXPECT_LT(row->findChild<QLabel*>("name")->sizeHint().height(), 30);
    EXPECT_LT(hint->sizeHint().height(), 30);
}

TEST_F(ViewTest, ALongNameIsCutAndNeverWidensTheWindow) {
    // 312 characters, mostly the wide W, far more than any row can hold.
    const std::string name = "Living Room " + std::string(300, 'W');
    model->setDevices({tv("a", name, "Chromecast " + std::string(300, 'M'))});
    model->setSelectedDevice("a");
    model->setAirPlayDevices({name});
    model->setStatusText("Casting to " + name);
    place<CastButton>(46.0);
    auto* list = place<DeviceList>(false);
    place<AirPlayHint>();
    place<StatusPill>();
    // A label that insisted on its full text would push up the minimum width of the host's layout,
    // and with it that of the window.
    EXPECT_LT(host->minimumSizeHint().width(), 420);
    ASSERT_FALSE(host->grab().isNull());
    // The cast is unchecked and relies on the row's name being a LineLabel. That class keeps the
    // full string in text() and offers the cut one as shownText().
    auto* label = static_cast<LineLabel*>(list->rows()[0]->findChild<QLabel*>("name"));
    EXPECT_EQ(label->text().toStdString(), name) << "the whole name is kept";
    // Maps the label's right edge into the host, so a label that is cut but placed too far right
    // fails too.
    EXPECT_LE(label->mapTo(host.get(), QPoint(label->width(), 0)).x(), host->width());
    EXPECT_TRUE(label->shownText().startsWith("Living Room W"));
    EXPECT_TRUE(label->shownText().endsWith(QStringLiteral("\u2026")));
}

// Pixels of `part` in the picture of `view`, not premultiplied.
std::vector<QRgb> inkOf(QWidget* view, QWidget* part) {
    // Unpremultiplied, so a pixel that is partly transparent still reports its own colour, not a
    // darkened one.
    const QImage image = view->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Widget coordinates are used directly as pixel positions, which holds for a picture with a
    // pixel ratio of 1.
    const QRect area(part->mapTo(view, QPoint(0, 0)), part->size());
    std::vector<QRgb> out;
    // QRect's bottom() and right() are the last row and column inside the area, hence <= in both
    // loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qAlpha(image.pixel(x, y)) > 200) out.push_back(image.pixel(x, y));
    return out;
}

// Leaves room for glyph edges blended with the background. Against white, a channel of 216 is 39
// away and passes, while 215 is 40 away and fails.
bool near(QRgb pixel, const QColor& color) {
    return std::abs(qRed(pixel) - color.red()) < 40 && std::abs(qGreen(pixel) - color.green()) < 40 &&
           std::abs(qBlue(pixel) - color.blue()) < 40;
}

TEST_F(ViewTest, LabelsInsideTilesDrawInTheirOwnColour) {
    struct Case {
        const char* what;
        // Run in order on the same model, so a case builds on the ones before it. An empty
        // function keeps the state as it is.
        std::function<void()> state;
        // The tile's picture and the label within it.
        std::function<std::pair<QWidget*, QWidget*>()> find;
        QColor ink;
    };
    model->setDevices({tv("a", "Den", "Chromecast"), tv("b", "Kitchen")});
    auto* button = place<CastButton>(46.0);
    auto* list = place<DeviceList>(false);
    auto* modes = place<ModePicker>(false);
    auto* quality = place<QualityPicker>();
    const Case cases[] = {
        {"Cast to \u2026 on the gradient", [&] { model->setSelectedDevice("a"); },
         [&] { return std::pair<QWidget*, QWidget*>(button->button(), button->findChild<QLabel*>("title")); },
         Theme::white()},
        {"selected mode", [] {},
         [&] {
             // No test step picks a mode, so this relies on mirroring being the mode selected at
             // the start; "High" below is likewise the initial quality.
             auto* tile = modes->button(CastMode::mirror);
             return std::pair<QWidget*, QWidget*>(tile, textIn(tile));
         },
         Theme::white()},
        {"selected quality", [] {},
         [&] {
             auto* tile = quality->findChild<TileButton*>("High");
             return std::pair<QWidget*, QWidget*>(tile, textIn(tile));
         },
         Theme::white()},
        {"Stop Casting on the red gradient",
         [&] {
             // The cast goes to "Kitchen" while "Den" stays selected, so the last case meets its
             // green text in a row that is not the selected one.
             model->setCastingDeviceName(std::string("Kitchen"));
             model->setPhase(Phase::casting);
         },
         [&] { return std::pair<QWidget*, QWidget*>(button->button(), button->findChild<QLabel*>("title")); },
         Theme::white()},
        {"Casting now", [] {},
         [&] {
             // Row 1 is "Kitchen", named as the casting TV by the previous case; on its own this
             // case would find no such text.
             auto* row = list->rows()[1];
             return std::pair<QWidget*, QWidget*>(row->button(), row->findChild<QLabel*>("secondLine"));
         },
         Theme::green()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.state();
        settle();
        // Looked up after the state has settled, because the change can show, hide or rebuild what
        // is searched for.
        auto [tile, label] = c.find();
        ASSERT_TRUE(label && label->isVisible());
        const auto ink = inkOf(tile, label);
        // One pixel near the label's own colour is enough, as thin strokes may have few that are
        // not blended.
        EXPECT_TRUE(std::any_of(ink.begin(), ink.end(), [&](QRgb p) { return near(p, c.ink); }));
        // Dark means that even the strongest channel is under 80: (60, 60, 60) counts, (200, 40,
        // 40) does not. That keeps saturated fills from being taken for dark text.
        EXPECT_FALSE(std::any_of(ink.begin(), ink.end(), [](QRgb p) {
            return std::max({qRed(p), qGreen(p), qBlue(p)}) < 80;
        })) << "dark text: the button's text colour";
    }
}

TEST_F(ViewTest, TheDisabledCastButtonIsDimmedInItsPictures) {
    // With no TV selected the button starts out disabled, which is the dimmed state the first half
    // measures.
    auto* view = place<CastButton>(46.0);
    auto* button = view->button();
    // Pictures of the button alone and of its view, without a background.
    auto alone = [&] {
        std::vector<QImage> out;
        // Rendering is started at the button itself and at its parent, since the dimming must hold
        // whichever widget the picture is taken from.
        for (QWidget* widget : {static_cast<QWidget*>(button), static_cast<QWidget*>(view)}) {
            QImage image(widget->size(), QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            // Passing DrawChildren alone leaves out the window background, which would otherwise
            // fill the image and hide the button's own alpha.
            widget->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
            out.push_back(image);
        }
        return out;
    };
    // The point is read in both pictures, so the button must cover that spot in its view as well.
    const QPoint fill(6, button->height() / 2);  // clear of the label
    const QPoint inHost = button->mapTo(host.get(), fill);
    for (const QImage& image : alone()) {
        // 0.45 * 255 is 114.75, so alpha values from 112 to 117 pass.
        EXPECT_NEAR(qAlpha(image.pixel(fill)), 0.45 * 255, 3);
        // The highest alpha of the picture shows whether the parts are dimmed as one. A title
        // painted at full strength would reach 255, and one dimmed separately over the dimmed fill
        // about 178.
        int most = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) most = std::max(most, qAlpha(image.pixel(x, y)));
        EXPECT_LE(most, 0.45 * 255 + 3) << "the title and symbol are dimmed with the fill";
    }
    // Has to be taken before the TV is selected below, as it is compared with the picture of the
    // enabled button.
    const QImage dimmed = host->grab().toImage();

    model->setDevices({tv("a", "Den")});
    model->setSelectedDevice("a");
    settle();
    for (const QImage& image : alone()) EXPECT_EQ(qAlpha(image.pixel(fill)), 255);
    // In the window's picture the dimmed fill is the full one laid over the background.
    const QImage full = host->grab().toImage();
    // The enabled fill is opaque and so gives the pure colour on top, and a point in the host's
    // corner gives the background. With 200 over 100 the dimmed value should be 0.45 * 200 + 0.55
    // * 100 = 145.
    const QColor over = full.pixelColor(inHost), under = full.pixelColor(2, 2), seen = dimmed.pixelColor(inHost);
    EXPECT_NEAR(seen.red(), 0.45 * over.red() + 0.55 * under.red(), 3);
    EXPECT_NEAR(seen.green(), 0.45 * over.green() + 0.55 * under.green(), 3);
    EXPECT_NEAR(seen.blue(), 0.45 * over.blue() + 0.55 * under.blue(), 3);
}

TEST_F(ViewTest, WrappedTextBesideALinkTakesTheWholeWidth) {
    struct Case {
        const char* what;
        QWidget* box;         // what the text spans
        QLabel* text;         // the wrapped text
        int rightEdge;        // where the text ends in `box`
    };
    // Long enough to need wrapping, and set before the views are placed so that they are laid out
    // with it.
    model->setLastError("The TV closed the connection while the stream was starting up, so try again.");
    model->setLastFailure("tls");
    model->setMode(CastMode::extend);
    auto* banner = place<ErrorBanner>();
    auto* detail = place<ModeDetail>(false);
    // No devices are set in this test, so the list shows its empty state, which holds the third
    // text.
    auto* list = place<DeviceList>(false);
    auto* close = banner->findChild<TileButton*>("close");
    auto* extend = detail->page(CastMode::extend);
    // The banner's text ends 8 pixels before the close button, while the other two run to the edge
    // of their box. back() takes the last label found, so adding a label after the note would
    // change what is measured.
    const Case cases[] = {
        {"error banner", banner, banner->findChild<QLabel*>("message"), close->mapTo(banner, QPoint(0, 0)).x() - 8},
        {"extend note", extend, extend->findChildren<QLabel*>().back(), extend->width()},
        {"empty TV list", list->emptyState(), list->emptyState()->findChildren<QLabel*>().back(),
         list->emptyState()->width()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A text on a single line could reach the edge for other reasons, so wrapping is a
        // precondition.
        ASSERT_TRUE(c.text->wordWrap());
        const int right = c.text->mapTo(c.box, QPoint(c.text->width(), 0)).x();
        EXPECT_NEAR(right, c.rightEdge, 2);
    }
    // The close button sits at the banner's trailing edge, inside its padding.
    EXPECT_EQ(close->mapTo(banner, QPoint(close->width(), 0)).x(), banner->width() - 10);
    // The link must be showing, or the width above would have been measured without it.
    EXPECT_TRUE(banner->findChild<LinkButton*>("report")->isVisible());
}

TEST_F(ViewTest, NumbersShowADecimalPointUnderACommaLocale) {
    test::CommaLocale german;
    // Where the locale cannot be set, the checks below would pass without testing anything.
    ASSERT_TRUE(german.active());
    CastSession::LiveStats stats;
    // The values are chosen to show the rounding: 29.6 becomes 30, 8.04 becomes 8.0 and 12.4
    // becomes 12.
    stats.fps = 29.6;
    stats.mbps = 8.04;
    stats.rttMs = 12.4;
    stats.height = 1080;
    model->setStats(stats);
    auto* strip = place<StatsStrip>(false);
    std::vector<QString> texts;
    for (auto* label : strip->findChildren<QLabel*>())
        if (!qobject_cast<SymbolView*>(label)) texts.push_back(label->text());
    // The order matters too, as the labels are compared in the order findChildren returns them.
    EXPECT_EQ(texts, (std::vector<QString>{"1080p", "30 fps", "8.0 Mbps", "12 ms"}));

    // The chosen file's summary: sizes written, and the tool's durations read.
    EXPECT_EQ(MediaSummary::byteCount(1'250'000'000), "1.25 GB");
    // 185.2 seconds are 3 * 60 + 5, shown as 3:05 without the fraction.
    EXPECT_EQ(MediaSummary::line(MediaSummary::fromProbeJson(R"({"format":{"duration":"185.2"}})")), "3:05");
}

// Runs only inside FontSizes below, on a screen of the resolution it is given.
TEST(FontSizeChild, DISABLED_TextKeepsItsPixelSize) {
    // The application must exist before the screen is asked for its resolution.
    test::ensureWidgetApp();
    // The parent test sets this variable; it has to be present for a run by hand as well.
    const int asked = std::stoi(std::getenv("QT_FONT_DPI"));
    ASSERT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInchY(), asked) << "the screen took the resolution";
    for (double size : {11.5, 12.0, 14.0}) {
        // Sizes are meant as pixels. Were 12 taken as points, a screen of 120 dpi would make it 12
        // * 120 / 72 = 20 pixels.
        const QFontInfo info(Theme::font(size));
        // Half a pixel of room lets 11.5 come out as a whole 11 or 12.
        EXPECT_NEAR(info.pixelSize(), size, 0.5) << size;
    }
    // A label of the cast button's title fits its least height at any resolution.
    auto* title = makeLabel(QStringLiteral("Cast to Den"), 14, QFont::DemiBold, Theme::white(), nullptr);
    EXPECT_LE(title->sizeHint().height(), 22);
    // Made without a parent, so no other widget deletes it.
    delete title;
}

// Qt reads the resolution from the environment when the application starts, so each value needs a
// process of its own. The child test is marked disabled to keep it out of a normal run, where the
// variable is not set up for it.
TEST(FontSizes, FollowTheScreensResolution) {
    for (const char* dpi : {"120", "144"}) {
        std::string out;
        const int status = test::runProgram(test::selfTestArgv("FontSizeChild.DISABLED_TextKeepsItsPixelSize"),
                                            {{"QT_FONT_DPI", dpi}, {"QT_ENABLE_HIGHDPI_SCALING", "0"}}, &out, 120);
        // The child's output is printed on failure, since its own failed checks appear nowhere
        // else.
        EXPECT_EQ(status, 0) << dpi << " dpi:\n" << out;
    }
}

}  // namespace
}  // namespace mira
