#include "UI/MiravellonApp.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

#include "App/AppDelegate.h"
#include "App/QtMainQueue.h"
#include "App/SingleInstance.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/Signals.h"
#include "Support/Product.h"
#include "UI/AppCommands.h"
#include "UI/AppWindow.h"
#include "UI/Dialogs.h"
#include "UI/MainWindow.h"
#include "UI/MediaChooser.h"
#include "UI/OnboardingView.h"
#include "UI/SettingsView.h"
#include "UI/Tray.h"


namespace mira {

std::vector<std::filesystem::path> fileArguments(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.empty() || arg.starts_with("-")) continue;
        // Desktops may hand over file:// addresses.
        if (arg.starts_with("file://")) arg = QUrl(QString::fromStdString(arg)).toLocalFile().toStdString();
        files.emplace_back(arg);
    }
    return files;
}

MiravellonApp::MiravellonApp(AppModel& model, bool withTray) : model_(model), context_(model) {
    Dialogs::install(
        model_, [this]() -> QWidget* { return window_.get(); }, [this] { showMainWindow(); });
    // Before any view is made: the mode detail asks for the media views as it is built.
    installMediaViews(context_);
    window_ = std::make_unique<AppWindow>(context_);
    window_->content()->openSettings = [this] { openSettings(); };
    window_->commands()->openSettings = [this] { openSettings(); };
    window_->commands()->showAbout = [this] { showAbout(); };
    window_->commands()->quit = [this] { requestQuit(); };
    window_->onClose = [this] {
        if (quitting_ || tray_) return true;
        // Without a tray nothing would lead back to the program: closing it quits.
        requestQuit();
        return false;
    };
    if (withTray) {
        tray_ = std::make_unique<Tray>(context_);
        tray_->openMainWindow = [this] { showMainWindow(); };
        tray_->openSettings = [this] { openSettings(); };
        tray_->quit = [this] { requestQuit(); };
    }
    connect(&model_, &AppModel::showOnboardingChanged, this, [this] { showGuideIfNeeded(); });
}

MiravellonApp::~MiravellonApp() {
    guide_.reset();
    settings_.reset();
    tray_.reset();
    window_.reset();
    model_.dialogs = {};
}

void MiravellonApp::start() {
    if (tray_) tray_->show();
    showMainWindow();
    showGuideIfNeeded();
}

void MiravellonApp::showMainWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void MiravellonApp::openSettings() {
    if (!settings_) {
        settings_ = std::make_unique<QWidget>();
        settings_->setWindowTitle(SettingsView::title());
        auto* box = new QVBoxLayout(settings_.get());
        box->setContentsMargins(0, 0, 0, 0);
        box->setSizeConstraint(QLayout::SetFixedSize);
        box->addWidget(new SettingsView(context_, settings_.get()));
    }
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

void MiravellonApp::showAbout() {
    QMessageBox box(window_.get());
    box.setWindowTitle("About Miravellon");
    box.setTextFormat(Qt::PlainText);
    box.setText("Miravellon " + QString::fromStdString(Product::version()));
    box.setInformativeText("Shows this computer's picture and sound on a Cast TV, and plays your videos, music "
                           "and photos on it.");
    box.exec();
}

void MiravellonApp::showGuideIfNeeded() {
    if (!model_.showOnboarding()) {
        if (guide_ && guide_->isVisible()) guide_->hide();
        return;
    }
    if (!guide_) {
        auto* dialog = new QDialog(window_.get());
        dialog->setWindowTitle("Welcome to Miravellon");
        dialog->setWindowModality(Qt::WindowModal);
        auto* box = new QVBoxLayout(dialog);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSizeConstraint(QLayout::SetFixedSize);
        auto* view = new OnboardingView(context_, dialog);
        view->onFinished = [dialog] { dialog->accept(); };
        box->addWidget(view);
        // Closing the guide in any way ends it for this start.
        connect(dialog, &QDialog::finished, this, [this] { model_.setShowOnboarding(false); });
        guide_.reset(dialog);
    }
    guide_->show();
    guide_->raise();
}

void MiravellonApp::openFiles(const std::vector<std::filesystem::path>& files) {
    showMainWindow();
    AppDelegate::openFiles(model_, files);
}

void MiravellonApp::requestQuit() {
    if (quitting_) return;
    quitting_ = true;
    if (tray_) tray_->hidePanel();
    if (AppDelegate::shouldTerminate(model_, [] { QCoreApplication::exit(0); })) QCoreApplication::exit(0);
}

namespace {

// SIGTERM, SIGINT and SIGHUP ask for the same quit as the menu. The watcher goes before the app:
// a quit it queued for the app afterwards is dropped by Qt with it.
std::unique_ptr<Signals::Watcher> routeSignals(MiravellonApp& app) {
    return std::make_unique<Signals::Watcher>(
        std::vector<int>{Signals::terminate, Signals::interrupt, Signals::hangUp}, [&app](int) {
            QMetaObject::invokeMethod(
                &app,
                [&app] {
                    Log::info("Asked to quit by a signal");
                    app.requestQuit();
                },
                Qt::QueuedConnection);
        });
}

}  // namespace

int MiravellonApp::run(int argc, char** argv) {
    auto files = fileArguments(argc, argv);
    // Before any window: a later start hands its files over and ends.
    auto claim = SingleInstance::claim(SingleInstance::folder(), files);
    if (claim.role == SingleInstance::Role::handedOver) return 0;
    if (claim.role == SingleInstance::Role::failed)
        Log::info("Running without the one-instance check: " + claim.error);

    // Qt takes its wayland platform by itself on a Wayland session; the log says which it took.
    QApplication qt(argc, argv);
    Log::info("Qt platform: " + QGuiApplication::platformName().toStdString());
    QApplication::setApplicationName("Miravellon");
    QApplication::setApplicationVersion(QString::fromStdString(Product::version()));
    QGuiApplication::setDesktopFileName("miravellon");
    QApplication::setQuitOnLastWindowClosed(false);

    AppModel& model = AppModel::shared();
    bool withTray = Tray::available();
    if (!withTray) Log::info("No tray on this desktop: closing the main window quits");
    auto app = std::make_unique<MiravellonApp>(model, withTray);
    auto signalWatcher = routeSignals(*app);
    // The desktop session is ending: the same quit, so a cast is stopped.
    QObject::connect(&qt, &QGuiApplication::commitDataRequest, app.get(), [&app] { app->requestQuit(); });
    if (claim.instance) {
        MiravellonApp* target = app.get();
        claim.instance->onOpen = [target](std::vector<std::filesystem::path> handed) {
            Queue::main()->async([target, handed = std::move(handed)] { target->openFiles(handed); });
        };
        claim.instance->listen();
    }
    AppDelegate::launched();
    app->start();
    if (!files.empty()) AppDelegate::openFiles(model, files);

    int status = QApplication::exec();
    claim.instance.reset();
    Log::info("Quit");
    std::fflush(stdout);
    // Worker threads may still be winding down; end without running their owners' destructors.
    std::_Exit(status);
}

}  // namespace mira
