#include "UI/Renderer.h"

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "App/QtMainQueue.h"
#include "Platform/Desktop/FontSet.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Log.h"
#include "UI/MainWindow.h"
#include "UI/MediaChooser.h"
#include "UI/MediaSummary.h"
#include "UI/MenuBarPanel.h"
#include "UI/OnboardingView.h"
#include "UI/Theme.h"

extern char** environ;

namespace mira::UIRenderer {

namespace fs = std::filesystem;

namespace {

// Debian's fonts-inter: the one font the views are drawn with.
constexpr const char* kFontFolder = "/usr/share/fonts/opentype/inter";
constexpr const char* kFontFamily = "Inter";

void say(FILE* stream, const std::string& line) {
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// Everything in the environment that would change the pictures or reach a server: Qt's own
// switches (scale, style, theme, plugins), font settings, the display, the session bus and
// the language. Called before any thread starts.
void pinEnvironment() {
    std::vector<std::string> drop;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name.starts_with("QT_") || name.starts_with("FONTCONFIG") || name.starts_with("FC_")) drop.push_back(name);
    }
    for (const auto& name : drop) ::unsetenv(name.c_str());
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"})
        ::unsetenv(name);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The offscreen platform would otherwise open the X display for OpenGL.
    ::setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// The offscreen platform says, for every window with a fixed size, that it cannot pass size
// hints on: true, and of no matter for a picture.
void quietPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("does not support propagateSizeHints"))) return;
    say(stderr, qFormatLogMessage(type, context, message).toStdString());
}

QPalette palette(bool dark) {
    if (!dark) return QApplication::style()->standardPalette();
    QPalette p;
    const QColor window(36, 36, 38), base(28, 28, 30), button(58, 58, 60), text(255, 255, 255);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(44, 44, 46));
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 90));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(255, 69, 58));
    p.setColor(QPalette::Light, QColor(80, 80, 82));
    p.setColor(QPalette::Midlight, QColor(68, 68, 70));
    p.setColor(QPalette::Mid, QColor(48, 48, 50));
    p.setColor(QPalette::Dark, QColor(20, 20, 22));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    p.setColor(QPalette::Highlight, Theme::accent());
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::Link, Theme::accent().lighter(140));
    p.setColor(QPalette::LinkVisited, Theme::accent().lighter(120));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(255, 255, 255, 100));
    return p;
}

// Fixed answers for everything the model would ask the system: one display, no windows,
// every permission granted, the media tools there, and no services, statistics or activity.
AppModel::Platform platform() {
    AppModel::Platform p;
    p.displays = [] { return std::vector<DisplayInfo>{{1, "Built-in Display"}}; };
    p.mainDisplayID = [] { return uint32_t(1); };
    p.windows = [] { return std::optional(std::vector<X11Window>{}); };
    p.ownPid = 1;
    p.screenAccessGranted = [] { return true; };
    p.audioPermissionStatus = [] { return AudioCapturePermission::Status::granted; };
    p.launchAtLoginEnabled = [] { return false; };
    p.startNewInstance = [] { return false; };
    p.terminate = [] {};
    p.browse = [](const std::string&, bool, ServiceBrowser::Handler) { return std::shared_ptr<ServiceBrowser>(); };
    p.discoverTVs = [] { return std::vector<CastAddressFinder::Device>{}; };
    p.sendEvent = [](const std::string&, std::map<std::string, std::string>) {};
    p.startServices = false;
    p.displayHeight = [](uint32_t) { return std::optional<int>(1664); };
    p.windowHeight = [](uint32_t) { return std::optional<int>(); };
    p.holdActivity = [](const std::string&) { return std::shared_ptr<void>(); };
    p.mediaToolsFound = [] { return true; };
    return p;
}

// Nothing is clicked in a render; every address counts as one the desktop can open, and the
// demonstration film is described from its demonstration probe (the file need not exist).
ViewActions actions() {
    ViewActions a;
    a.toggleCasting = [] {};
    a.promptAddDevice = [] {};
    a.allowSystemAudio = [] {};
    a.relaunch = [] {};
    a.sendReport = [] {};
    a.requestScreenPermission = [] {};
    a.openAddress = [](const std::string&) {};
    a.canOpenAddress = [](const std::string&) { return true; };
    a.describeMedia = [](const std::optional<fs::path>& file, std::function<void(std::string)> done) {
        if (file != AppModel::demoFile()) return done("");
        const MediaProbe probe = AppModel::demoProbe();
        MediaSummary::Facts facts;
        facts.duration = probe.duration;
        facts.hasVideo = true;
        facts.width = probe.width;
        facts.height = probe.height;
        done(MediaSummary::line(facts));
    };
    return a;
}

// Runs what the views posted (layout, refreshes, main-queue tasks) until nothing is left.
void settle(QWidget& root) {
    for (int i = 0; i < 4; ++i) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        if (root.layout()) root.layout()->activate();
        root.adjustSize();
    }
}

Result<void> save(const QImage& image, const fs::path& file) {
    auto failed = [](const QString& why) -> Result<void> { return Error("Renderer", 1, why.toStdString()); };
    // The file appears under its name only once it is whole.
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return failed(out.errorString());
    QImageWriter writer(&out, "png");
    if (!writer.write(image)) {
        auto result = failed(writer.errorString());
        out.cancelWriting();
        return result;
    }
    if (!out.commit()) return failed(out.errorString());
    return {};
}

}  // namespace

const std::vector<Image>& images() {
    using V = Image::View;
    static const std::vector<Image> list = {
        {"main-idle", false, std::nullopt, V::mainWindow},
        {"main-casting", true, std::nullopt, V::mainWindow},
        {"menubar-casting", true, std::nullopt, V::panel},
        {"menubar-idle", false, std::nullopt, V::panel},
        {"onboarding", false, std::nullopt, V::guide},
        {"video-ready", false, false, V::mainWindow},
        {"video-playing", true, true, V::mainWindow},
    };
    return list;
}

std::string fileName(const Image& image, bool dark) { return std::string(image.name) + (dark ? "-dark" : "") + ".png"; }

std::unique_ptr<QWidget> build(const Image& image, ViewContext& context) {
    context.model.applyDemoState(image.casting);
    if (image.mediaPlaying) context.model.applyDemoMedia(*image.mediaPlaying);
    auto root = std::make_unique<QWidget>();
    root->setObjectName(image.name);
    root->setAutoFillBackground(true);
    root->setAttribute(Qt::WA_DontShowOnScreen);
    auto* box = new QVBoxLayout(root.get());
    box->setContentsMargins(0, 0, 0, 0);
    // As large as the view, which fixes its own width.
    box->setSizeConstraint(QLayout::SetFixedSize);
    switch (image.view) {
    case Image::View::mainWindow: box->addWidget(new MainWindow(context, root.get())); break;
    case Image::View::panel: box->addWidget(new MenuBarPanel(context, root.get())); break;
    case Image::View::guide: box->addWidget(new OnboardingView(context, root.get())); break;
    }
    root->show();
    settle(*root);
    return root;
}

QImage draw(QWidget& root) {
    settle(root);
    // Through the window's own painting, so that effects (a dimmed row) are drawn as on screen.
    QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);
    image.setDevicePixelRatio(1);
    // 96 dots per inch, whatever the screen says.
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(3780);
    return image;
}

int run(const std::string& outputDir, bool dark) {
    if (outputDir.empty() || outputDir.starts_with("-")) {
        say(stderr, "usage: miravellon --render-ui DIR [--dark]");
        return 2;
    }
    pinEnvironment();
    // Nothing of the user's is read or written: the log stays off disk, the settings in memory.
    Log::keepOffDisk();
    Defaults::useMemoryOnly();
    if (auto fonts = FontSet::useOnly(kFontFolder, kFontFamily); !fonts) {
        say(stderr, "miravellon: cannot render without the Inter font (Debian package fonts-inter): " +
                        fonts.error().message());
        return 1;
    }
    const fs::path folder(outputDir);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        say(stderr, "miravellon: cannot make the folder " + outputDir + ": " + ec.message());
        return 1;
    }

    // Qt's own command-line options (a style, a reversed layout) are not taken from the user.
    static int argc = 1;
    static char name[] = "miravellon";
    static char* argv[] = {name, nullptr};
    qInstallMessageHandler(quietPlatformNotes);
    QApplication::setDesktopSettingsAware(false);
    QApplication qt(argc, argv);
    QApplication::setApplicationName("Miravellon");
    QtMainQueue::install();
    if (!QFontDatabase::families().contains(kFontFamily)) {
        say(stderr, "miravellon: cannot render: the font Inter was not found in " + std::string(kFontFolder));
        return 1;
    }
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(palette(dark));
    QApplication::setFont(Theme::font(13));
    setRendering(true);

    int status = 0;
    {
        auto model = AppModel::make(platform());
        ViewContext context(*model);
        context.actions = actions();
        installMediaViews(context);
        for (const auto& image : images()) {
            auto root = build(image, context);
            const fs::path file = folder / fileName(image, dark);
            if (auto saved = save(draw(*root), file)) {
                say(stdout, "wrote " + file.string());
            } else {
                say(stderr, "miravellon: could not write " + file.string() + ": " + saved.error().message());
                status = 1;
            }
        }
        model->dialogs = {};
    }
    QtMainQueue::uninstall();
    return status;
}

}  // namespace mira::UIRenderer
