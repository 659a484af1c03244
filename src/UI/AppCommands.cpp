/*
 * Fills the menu bar and sends each command to the model or to a handler. The File and Help menus
 * are built once, in install(), while the Cast menu is rebuilt each time it opens, so its items
 * match the current phase and device list. Because those items come and go, lasting actions on the
 * window answer the Cast shortcuts and repeat the checks that the menu shows by disabling items.
 */
#include "UI/AppCommands.h"

#include <QMenu>
#include <QMenuBar>

#include "Support/Product.h"
#include "Support/Updater.h"

namespace mira {

AppCommands::AppCommands(ViewContext& context, QObject* parent) : QObject(parent), context_(context) {}

void AppCommands::playVideoFile() {
    AppModel& m = context_.model;
    // The shortcut reaches this even while casting, when the menu item would be disabled, so the
    // phase is tested here too.
    if (m.phase() != AppModel::Phase::idle) return;
    m.setMode(CastMode::media);
    m.chooseMediaFile();
}

void AppCommands::buildCastMenu(QMenu* menu) {
    AppModel& m = context_.model;
    bool idle = m.phase() == AppModel::Phase::idle;
    menu->clear();
    auto* toggle = menu->addAction(idle ? "Start Casting" : "Stop Casting", this,
                                   [this] { perform(context_.actions.toggleCasting); });
    toggle->setShortcut(QKeySequence("Ctrl+Shift+K"));
    // Stopping is possible in every phase but idle; starting also needs a selected TV.
    toggle->setEnabled(!(idle && !m.selectedDevice()));
    auto* play = menu->addAction("Play Video File…", this, [this] { playVideoFile(); });
    play->setShortcut(QKeySequence("Ctrl+O"));
    play->setEnabled(idle);
    // Shown beside the items; the window's own actions answer the keys while the menu is closed.
    toggle->setShortcutContext(Qt::WidgetShortcut);
    play->setShortcutContext(Qt::WidgetShortcut);
    menu->addSeparator();
    for (const auto& device : m.devices()) {
        // A TV's name is its own text: "&" stays a character, never a mnemonic.
        QString name = QString::fromStdString(device.name).replace("&", "&&");
        // The id is copied, as the device list may change while the menu is open.
        auto* item = menu->addAction(name, this, [this, id = device.id] { context_.model.setSelectedDevice(id); });
        item->setEnabled(idle);
    }
    if (!m.devices().empty()) menu->addSeparator();
    menu->addAction("Add TV by IP Address…", this, [this] { perform(context_.actions.promptAddDevice); });
}

void AppCommands::install(QMenuBar* bar) {
    auto* file = bar->addMenu("&File");
    auto* settings = file->addAction("Settings…", this, [this] { perform(openSettings); });
    settings->setShortcut(QKeySequence("Ctrl+,"));
    file->addSeparator();
    auto* close = file->addAction("Close Window", this, [this] { perform(closeWindow); });
    close->setShortcut(QKeySequence("Ctrl+W"));
    auto* quitItem = file->addAction("Quit Miravellon", this, [this] { perform(quit); });
    quitItem->setShortcut(QKeySequence("Ctrl+Q"));

    auto* cast = bar->addMenu("&Cast");
    // Each opening clears the menu and builds it anew, so no item pointer from buildCastMenu() may
    // be kept beyond that.
    connect(cast, &QMenu::aboutToShow, this, [this, cast] { buildCastMenu(cast); });
    buildCastMenu(cast);
    // The Cast menu's shortcuts live on the window, as its items are remade on each opening.
    auto* window = bar->parentWidget();
    if (window) {
        // Shares its key with the menu's item. Two live actions on one key are ambiguous to Qt,
        // which then triggers neither; the narrower WidgetShortcut context on the menu items
        // prevents that.
        auto* toggle = new QAction(window);
        toggle->setShortcut(QKeySequence("Ctrl+Shift+K"));
        connect(toggle, &QAction::triggered, this, [this] {
            AppModel& m = context_.model;
            // This action is never disabled, so it makes the same test that greys out "Start
            // Casting": idle with no TV selected does nothing.
            if (m.phase() == AppModel::Phase::idle && !m.selectedDevice()) return;
            perform(context_.actions.toggleCasting);
        });
        auto* play = new QAction(window);
        play->setShortcut(QKeySequence("Ctrl+O"));
        connect(play, &QAction::triggered, this, [this] { playVideoFile(); });
        window->addActions({toggle, play});
    }

    auto* help = bar->addMenu("&Help");
    // Each item keeps its own copy of the address, since the parameter is gone by the time of the
    // click.
    auto link = [this, help](const QString& title, const std::string& address) {
        help->addAction(title, this, [this, address] { perform(context_.actions.openAddress, address); });
    };
    link("Miravellon Help", Product::helpURL());
    link("Privacy Policy", Product::privacyURL());
    link("Terms of Use", Product::termsURL());
    link("Contact Support", Product::supportURL());
    help->addAction("Send a Problem Report…", this, [this] { perform(context_.actions.sendReport); });
    help->addSeparator();
    help->addAction("About Miravellon", this, [this] { perform(showAbout); });
    auto* updates = help->addAction("Check for Updates…", this, [] {
        if (Updater::shared().isConfigured()) Updater::shared().checkForUpdates();
    });
    // Read once, when the menu is built. Updater::isConfigured() returns false, so the item stays
    // greyed out.
    updates->setEnabled(Updater::shared().isConfigured());
}

}  // namespace mira
