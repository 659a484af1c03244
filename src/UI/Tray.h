#pragma once
// The tray: an icon that follows the cast ("tv", "tv.inset.filled" while casting), a left
// click that shows or hides the panel, and a context menu for desktops that give the icon
// only a menu.
#include <functional>

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QRect>

#include "UI/ViewContext.h"

class QMenu;
class QSystemTrayIcon;

namespace mira {

class MenuBarPanel;

// Where the panel of `size` goes: under (or over, at the bottom of the screen) the icon's
// rectangle, or beside the pointer when the icon's place is unknown; always inside `screen`.
QRect panelPlace(QSize size, QRect icon, QPoint pointer, QRect screen);

// The tray icon's symbol for a phase.
const char* traySymbol(AppModel::Phase phase);

class Tray : public QObject {
    Q_OBJECT

public:
    Tray(ViewContext& context, QObject* parent = nullptr);
    ~Tray() override;

    std::function<void()> openMainWindow;
    std::function<void()> openSettings;
    std::function<void()> quit;

    // Whether the desktop has a tray (a StatusNotifier watcher or an X11 tray).
    static bool available();
    void show();
    void togglePanel();
    void showPanel();
    void hidePanel();
    QWidget* panel() const { return panel_; }
    QSystemTrayIcon* icon() const { return icon_; }
    MenuBarPanel* panelContent() const { return content_; }

private:
    void refreshIcon();
    ViewContext& context_;
    QSystemTrayIcon* icon_;
    QMenu* menu_;
    QWidget* panel_;
    MenuBarPanel* content_;
    QElapsedTimer hiddenAt_;
};

}  // namespace mira
