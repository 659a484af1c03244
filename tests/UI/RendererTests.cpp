// The screenshot renderer as a person runs it: the seven pictures of each set at their widths,
// what they show, the same bytes on every run, no network and no trace in the user's files,
// and failures that say why.
#include <sys/stat.h>

#include <QImage>
#include <fstream>
#include <set>
#include <sstream>

#include "Kit/ChildProcess.h"
#include "UI/LineLabel.h"
#include "UI/MediaChooser.h"
#include "UI/NowPlayingCard.h"
#include "UI/Renderer.h"
#include "ViewTestKit.h"

namespace mira {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;

// All but the last test run the built program as a child process in a Home, a temporary folder
// that its environment points to, and then judge the exit status, the captured output and the PNG
// files. RenderedSets makes the light and the dark set once for the suite and keeps them in static
// members, which its tests read and compare with further renders. The last test starts no child:
// it builds the widget trees in this process and looks at the widgets themselves.
const fs::path program = fs::path(MIRA_BINARY_DIR) / "miravellon";

struct Picture {
    const char* name;
    int width;
};
// The order is part of the test: the program's "wrote" lines must come in this sequence, and the
// button test below picks pictures by index, from 0 for main-idle to 6 for video-playing. A new
// picture in the middle shifts those indexes.
const std::vector<Picture> pictures = {
    {"main-idle", 440},   {"main-casting", 440}, {"menubar-casting", 340}, {"menubar-idle", 340},
    {"onboarding", 460},  {"video-ready", 440},  {"video-playing", 440},
};

std::string fileName(const Picture& p, bool dark) { return std::string(p.name) + (dark ? "-dark" : "") + ".png"; }

struct Rendering {
    int status = -1;
    std::string output;  // standard output and standard error
    // Keeps the order of the output and skips other lines, such as error messages, since both
    // streams are mixed here. The prefix "wrote " is six characters long, so "wrote
    // again/main-idle.png" gives again/main-idle.png.
    std::vector<std::string> wrote() const {
        std::vector<std::string> paths;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("wrote ")) paths.push_back(line.substr(6));
        return paths;
    }
};

// A person's home of its own: settings, log, cache and runtime folders, and a working folder.
class Home {
public:
    // config/Miravellon is made in advance because an ofstream does not create folders and a test
    // stores a settings file there. The runtime folder is closed to other users, as
    // XDG_RUNTIME_DIR has to be.
    Home() {
        for (const char* sub : {"config/Miravellon", "state", "cache", "runtime", "work"})
            fs::create_directories(dir_.path() / sub);
        ::chmod((dir_.path() / "runtime").c_str(), 0700);
    }
    fs::path settingsFile() const { return dir_.path() / "config/Miravellon/defaults.json"; }
    fs::path logFile() const { return dir_.path() / "state/Miravellon/Miravellon.log"; }
    fs::path work() const { return dir_.path() / "work"; }

    // The program run from the working folder, after `wrapper` (unshare, say).
    Rendering render(std::vector<std::string> args, std::vector<std::string> wrapper = {}) const {
        // With the wrapper {"unshare", "-n"} the command starts with unshare -n env -C, then the
        // working folder, the program and its arguments. env -C changes the folder before the
        // program starts, so a relative argument such as shots ends up in work().
        std::vector<std::string> argv = std::move(wrapper);
        for (const std::string& a : {std::string("env"), std::string("-C"), work().string(), program.string()})
            argv.push_back(a);
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path& d = dir_.path();
        Rendering run;
        run.status = test::runProgram(argv,
                                      {{"HOME", d.string()},
                                       {"XDG_CONFIG_HOME", (d / "config").string()},
                                       {"XDG_STATE_HOME", (d / "state").string()},
                                       {"XDG_CACHE_HOME", (d / "cache").string()},
                                       {"XDG_RUNTIME_DIR", (d / "runtime").string()}},
                                      &run.output, 300);
        return run;
    }

private:
    TempDir dir_{"mira-render-home-"};
};

// Compares the eight signature bytes that open a PNG file. The hex escape ends at P, which is no
// hex digit, so 0x89 stays one byte.
bool isPng(const fs::path& file) { return readText(file).starts_with("\x89PNG\r\n\x1a\n"); }

// Weighs the channels by how bright they look, with weights that add up to 1: black gives 0 and
// white 255. A null image divides zero by zero, and the resulting NaN fails the comparisons below.
double meanLuminance(const QImage& image) {
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QRgb c = image.pixel(x, y);
            sum += 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c);
        }
    return sum / (double(image.width()) * image.height());
}

// Rows nearly filled across by one hue: the full-width cast button, whatever the fonts.
int filledRows(const QImage& image, bool (*hue)(QRgb)) {
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
        int n = 0;
        for (int x = 0; x < image.width(); ++x) n += hue(image.pixel(x, y));
        // A row counts from eight tenths of the width: 352 of 440 pixels, or 272 of 340. The
        // comparison adds 1 or 0.
        rows += n >= image.width() * 8 / 10;
    }
    return rows;
}
// Greys have equal channels and match neither test. No colour matches both, since one needs blue
// above red and the other red above blue.
bool bluish(QRgb c) { return qBlue(c) - qRed(c) > 60 && qBlue(c) > qGreen(c); }
bool reddish(QRgb c) { return qRed(c) - qBlue(c) > 60 && qRed(c) - qGreen(c) > 60; }

// The light and the dark set, each rendered once into a new nested folder.
class RenderedSets : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so two renders serve all its
    // tests. A failed render does not stop anything here; its status is kept for a test to check.
    static void SetUpTestSuite() {
        home = new Home;
        for (bool dark : {false, true}) {
            fs::path dir = home->work() / "new" / (dark ? "dark" : "light") / "shots";
            std::vector<std::string> args = {"--render-ui", dir.string()};
            if (dark) args.push_back("--dark");
            sets[dark] = {dir, home->render(args)};
        }
    }
    static void TearDownTestSuite() {
        delete home;
        home = nullptr;
    }
    static QImage picture(const Picture& p, bool dark) { return QImage((sets[dark].dir / fileName(p, dark)).c_str()); }

    struct Set {
        fs::path dir;
        Rendering rendering;
    };
    // Static because GoogleTest makes a new fixture object for each test, and the renders have to
    // outlive them.
    static inline Home* home = nullptr;
    static inline Set sets[2];
};

TEST_F(RenderedSets, EachSetIsTheSevenPicturesAtTheirWidthsAndNoneIsBlank) {
    for (bool dark : {false, true}) {
        const Set& set = sets[dark];
        ASSERT_EQ(set.rendering.status, 0) << set.rendering.output;
        std::vector<std::string> expected;
        std::set<std::string> names;
        for (const auto& p : pictures) {
            expected.push_back((set.dir / fileName(p, dark)).string());
            names.insert(fileName(p, dark));
        }
        EXPECT_EQ(set.rendering.wrote(), expected);
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(set.dir)) found.insert(entry.path().filename().string());
        // Compared as sets, since a directory listing has no fixed order. An extra file fails as
        // much as a missing one.
        EXPECT_EQ(found, names);
        for (const auto& p : pictures) {
            SCOPED_TRACE(fileName(p, dark));
            EXPECT_TRUE(isPng(set.dir / fileName(p, dark)));
            QImage image = picture(p, dark);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.width(), p.width);
            EXPECT_GT(image.height(), 300);
            std::set<QRgb> colours;
            // Looks at every third pixel in both directions, about a ninth of the picture. A plain
            // background has few colours, so more than 200 shows that something was drawn.
            for (int y = 0; y < image.height(); y += 3)
                for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
            EXPECT_GT(colours.size(), 200u);
        }
    }
}

TEST_F(RenderedSets, TheCastButtonIsBlueWhenIdleAndRedWhileCastingAndDarkIsDarker) {
    struct Probe {
        Picture picture;
        bool castButtonRed;
    };
    for (const auto& c : std::vector<Probe>{{pictures[0], false},
                                            {pictures[1], true},
                                            {pictures[2], true},
                                            {pictures[3], false},
                                            {pictures[5], false},
                                            {pictures[6], true}}) {
        for (bool dark : {false, true}) {
            SCOPED_TRACE(fileName(c.picture, dark));
            QImage image = picture(c.picture, dark);
            ASSERT_FALSE(image.isNull());
            // Both hues are counted, enough rows of the expected one and none of the other, so a
            // second button in the wrong colour fails too.
            EXPECT_GE(filledRows(image, c.castButtonRed ? reddish : bluish), 12);
            EXPECT_EQ(filledRows(image, c.castButtonRed ? bluish : reddish), 0);
        }
    }
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.name);
        double light = meanLuminance(picture(p, false)), dark = meanLuminance(picture(p, true));
        EXPECT_GT(light, 180);
        // The limit moves with the light picture: a mean of 200 there demands less than 100 here.
        EXPECT_LT(dark, light / 2);
    }
}

TEST_F(RenderedSets, AnotherRenderElsewhereGivesTheSameBytes) {
    Home other;
    Rendering run = other.render({"--render-ui", "again"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.wrote().size(), pictures.size());
    for (const auto& p : pictures) {
        std::string a = readText(sets[false].dir / fileName(p, false));
        EXPECT_FALSE(a.empty());
        // EXPECT_TRUE around == keeps a failure short; EXPECT_EQ would print the bytes of both PNG
        // files.
        EXPECT_TRUE(a == readText(other.work() / "again" / fileName(p, false))) << p.name;
    }
}

TEST_F(RenderedSets, WithoutANetworkTheUsersSettingsStayAsTheyWere) {
    std::string refused;
    // A new network namespace needs rights that some machines do not grant. A trial run of the
    // command true tells, and the test is then skipped instead of failing.
    if (test::runProgram({"unshare", "-n", "true"}, &refused, 30) != 0)
        GTEST_SKIP() << "unshare -n is refused here: " << refused;
    const std::string stored = R"({"mode": "window", "quality": 0, "silentMac": false, "device": "ip:10.0.0.9"})";
    for (bool hadFile : {true, false}) {
        SCOPED_TRACE(hadFile ? "with a settings file" : "without a settings file");
        Home person;
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before the program starts.
        if (hadFile) std::ofstream(person.settingsFile(), std::ios::binary) << stored;
        Rendering run = person.render({"--render-ui", "shots"}, {"unshare", "-n"});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.wrote().size(), pictures.size());
        if (hadFile)
            EXPECT_EQ(readText(person.settingsFile()), stored);
        else
            EXPECT_FALSE(fs::exists(person.settingsFile()));
        EXPECT_FALSE(fs::exists(person.logFile()));
        // Nothing it could have reached changes a picture.
        for (const auto& p : pictures)
            EXPECT_TRUE(readText(sets[false].dir / fileName(p, false)) ==
                        readText(person.work() / "shots" / fileName(p, false)))
                << p.name;
    }
}

TEST(RendererProgram, FailuresSayWhyAndEndWithAnError) {
    Home home;
    std::ofstream(home.work() / "plain-file") << "not a folder";
    // A folder with the name of one picture blocks that file alone. The other six are still
    // expected, so the renderer has to go on after a failure.
    fs::create_directories(home.work() / "taken" / "main-casting.png");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string reason;
        size_t written;
    };
    for (const auto& c : std::vector<Case>{
             {"a folder under a regular file", {"--render-ui", "plain-file/shots"}, 1,
              "cannot make the folder plain-file/shots: Not a directory", 0},
             {"a picture whose name is taken by a folder", {"--render-ui", "taken"}, 1,
              "could not write taken/main-casting.png", 6},
             {"an option where the folder belongs", {"--render-ui", "--dark"}, 2, "usage: miravellon --render-ui DIR", 0},
         }) {
        SCOPED_TRACE(c.what);
        Rendering run = home.render(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_EQ(run.wrote().size(), c.written) << run.output;
    }
    EXPECT_TRUE(fs::is_directory(home.work() / "taken" / "main-casting.png"));
    EXPECT_FALSE(fs::exists(home.work() / "--dark"));
}

// The film pictures, built in this process over the same demonstration state.
using RendererViews = test::ViewTest;

TEST_F(RendererViews, TheFilmIsReadyInTheDropZoneOrPlayingOnTheCard) {
    installMediaViews(*context);
    // The names are compared as std::string because == on two char pointers compares addresses. An
    // unknown name gives the first picture, so the checks on the widgets have to catch a
    // misspelling.
    auto image = [](const char* name) {
        for (const auto& i : UIRenderer::images())
            if (std::string(i.name) == name) return i;
        return UIRenderer::images().front();
    };
    {
        auto root = UIRenderer::build(image("video-ready"), *context);
        auto* chooser = root->findChild<MediaChooser*>();
        ASSERT_TRUE(chooser);
        // isVisibleTo tells whether the widget would show if root were shown, so no window has to
        // be opened.
        EXPECT_TRUE(chooser->isVisibleTo(root.get()));
        EXPECT_EQ(chooser->name()->text(), "Mountain Journey (2025) 4K.mkv");
        auto* card = root->findChild<NowPlayingCard*>();
        EXPECT_TRUE(!card || !card->isVisibleTo(root.get()));
    }
    {
        auto root = UIRenderer::build(image("video-playing"), *context);
        auto* card = root->findChild<NowPlayingCard*>();
        ASSERT_TRUE(card);
        EXPECT_TRUE(card->isVisibleTo(root.get()));
        EXPECT_EQ(card->title()->text(), "Mountain Journey (2025) 4K");
        EXPECT_EQ(card->elapsed()->text(), "25:20");
        // The two times add up to the film's length: 25:20 and 1:19:40 make 1:45:00.
        EXPECT_EQ(card->remaining()->text(), "-1:19:40");
        auto* chooser = root->findChild<MediaChooser*>();
        EXPECT_TRUE(!chooser || !chooser->isVisibleTo(root.get()));
    }
}

}  // namespace
}  // namespace mira
