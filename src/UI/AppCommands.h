#pragma once
// The main window's menus: File, Cast (rebuilt each time it opens, so its titles, enabled
// states and TV items follow the model) and Help.
#include <functional>

#include <QObject>

#include "UI/ViewContext.h"

class QAction;
class QMenu;
class QMenuBar;

namespace mira {

class AppCommands : public QObject {
    Q_OBJECT

public:
    AppCommands(ViewContext& context, QObject* parent = nullptr);

    std::function<void()> openSettings;
    std::function<void()> showAbout;
    std::function<void()> closeWindow;
    std::function<void()> quit;

    // Adds the three menus to `bar`; the shortcuts also work while a menu is closed.
    void install(QMenuBar* bar);
    // Fills the Cast menu from the model as it is now.
    void buildCastMenu(QMenu* menu);
    // "Play Video File…": media mode, then the open panel.
    void playVideoFile();

private:
    ViewContext& context_;
};

}  // namespace mira
