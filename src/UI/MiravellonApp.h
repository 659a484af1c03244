#pragma once
// The window application: the main window with its menus, the tray and its panel, the
// settings window and the welcome guide, all on the one shared model; one instance per user,
// and one way out for every quit.
#include <filesystem>
#include <memory>
#include <vector>

#include <QObject>

#include "UI/AppWindow.h"
#include "UI/ViewContext.h"

class QWidget;

namespace mira {

class Tray;

class MiravellonApp : public QObject {
    Q_OBJECT

public:
    // The whole program in application mode; the process's exit status.
    static int run(int argc, char** argv);

    // Over a model that exists; `withTray` false behaves as on a desktop without a tray.
    MiravellonApp(AppModel& model, bool withTray);
    ~MiravellonApp() override;

    // Shows the main window (and the welcome guide on the first start).
    void start();
    // Every way out ends here: at once while idle, else after the cast's stop.
    void requestQuit();
    bool quitting() const { return quitting_; }
    // Files handed over by a later start (or the command line): raise, then take them.
    void openFiles(const std::vector<std::filesystem::path>& files);
    void showMainWindow();
    void openSettings();
    void showAbout();

    ViewContext& context() { return context_; }
    AppWindow* window() const { return window_.get(); }
    Tray* tray() const { return tray_.get(); }
    QWidget* settingsWindow() const { return settings_.get(); }
    QWidget* welcomeGuide() const { return guide_.get(); }

private:
    void showGuideIfNeeded();
    AppModel& model_;
    ViewContext context_;
    std::unique_ptr<AppWindow> window_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<QWidget> settings_;
    std::unique_ptr<QWidget> guide_;
    bool quitting_ = false;
};

// The program's own arguments that name files (everything after argv[0] that is no option).
std::vector<std::filesystem::path> fileArguments(int argc, char** argv);

}  // namespace mira
