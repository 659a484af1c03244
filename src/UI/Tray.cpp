/*
 * Puts an icon in the system tray and opens a popup panel next to it. A left click runs through
 * togglePanel() to showPanel(), which takes the position from panelPlace(). Each hide of the popup
 * starts hiddenAt_, which the next click reads. Commands from the menu and from the panel's
 * content both end in the Tray's own callbacks, run through perform(), so an unset one does
 * nothing.
 */
#include "UI/Tray.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "UI/MenuBarPanel.h"
#include "UI/Symbols.h"
#include "UI/Theme.h"

namespace mira {

namespace {

// A hairline around the panel, drawn over its content (whose padding it never reaches): the
// frameless popup would otherwise melt into a window of the same colour under it.
class PanelEdge : public QWidget {
public:
    explicit PanelEdge(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(Theme::primary(this, 0.2));
        // A one-pixel outline reaches one pixel past the rectangle's width and height, so without
        // the -1 the right and bottom lines would be cut off.
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

// The popup that holds the panel; it reports when it hides by itself (a click elsewhere).
class PanelWindow : public QWidget {
public:
    std::function<void()> onHide;
    PanelWindow() : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), edge_(new PanelEdge(this)) {
        setWindowTitle("Miravellon Panel");
        setAttribute(Qt::WA_StyledBackground);
        setAutoFillBackground(true);
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        // The edge is in no layout, so it is sized by hand. It was created before the content and
        // would lie under it if not raised.
        edge_->setGeometry(rect());
        edge_->raise();
    }
    void hideEvent(QHideEvent* e) override {
        QWidget::hideEvent(e);
        // Runs for every hide, by hidePanel() as well as by a click elsewhere.
        if (onHide) onHide();
    }

private:
    PanelEdge* edge_;
};

QIcon symbolIcon(const char* name) {
    QIcon icon;
    // A mid grey reads on light and dark panels alike.
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(Symbols::pixmap(name, QColor(0x80, 0x80, 0x80), size));
    return icon;
}

}  // namespace

QRect panelPlace(QSize size, QRect icon, QPoint pointer, QRect screen) {
    const int w = size.width(), h = size.height();
    // One past the last row; QRect::bottom() would give one less.
    const int screenBottom = screen.y() + screen.height();
    QPoint at;
    if (icon.isValid() && !icon.isEmpty()) {
        // Centred on the icon. On a 1920x1080 screen at the origin, a 300x400 panel for a 24x24
        // icon at (1800, 0) gets x = 1800 + 12 - 150 = 1662 and y = 0 + 24 + 4 = 28; the clamp
        // below then pulls x back to 1920 - 300 = 1620.
        int x = icon.x() + icon.width() / 2 - w / 2;
        // A panel at the bottom of the screen opens upwards.
        bool top = icon.y() + icon.height() / 2 < screen.y() + screen.height() / 2;
        at = {x, top ? icon.y() + icon.height() + 4 : icon.y() - 4 - h};
    } else {
        at = {pointer.x() - w / 2, pointer.y() + 8};
        if (at.y() + h > screenBottom) at.setY(pointer.y() - 8 - h);
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. A panel larger than the screen then starts at its left or top edge.
    int x = std::clamp(at.x(), screen.x(), std::max(screen.x(), screen.x() + screen.width() - w));
    int y = std::clamp(at.y(), screen.y(), std::max(screen.y(), screenBottom - h));
    return {QPoint(x, y), size};
}

const char* traySymbol(AppModel::Phase phase) {
    return phase == AppModel::Phase::casting ? "tv.inset.filled" : "tv";
}

bool Tray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

Tray::Tray(ViewContext& context, QObject* parent) : QObject(parent), context_(context) {
    icon_ = new QSystemTrayIcon(this);
    icon_->setToolTip("Miravellon");
    menu_ = new QMenu;
    menu_->addAction("Show Panel", this, [this] { showPanel(); });
    menu_->addAction("Open Miravellon", this, [this] { perform(openMainWindow); });
    menu_->addSeparator();
    menu_->addAction("Quit", this, [this] { perform(quit); });
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePanel();
    });

    auto* window = new PanelWindow;
    window->onHide = [this] { hiddenAt_.start(); };
    panel_ = window;
    auto* box = new QVBoxLayout(panel_);
    box->setContentsMargins(0, 0, 0, 0);
    // Keeps the popup at its content's size hint, also when the content changes while it is open.
    box->setSizeConstraint(QLayout::SetFixedSize);
    content_ = new MenuBarPanel(context, panel_);
    box->addWidget(content_);
    content_->openMainWindow = [this] {
        hidePanel();
        perform(openMainWindow);
    };
    content_->openSettings = [this] {
        hidePanel();
        perform(openSettings);
    };
    content_->quit = [this] {
        hidePanel();
        perform(quit);
    };

    // The signal covers later changes only, so the first icon is set by hand.
    connect(&context.model, &AppModel::phaseChanged, this, [this] { refreshIcon(); });
    refreshIcon();
}

Tray::~Tray() {
    // Neither the panel nor the menu has a parent, and the tray icon does not own its context
    // menu. The icon itself is a child of this object.
    delete panel_;
    delete menu_;
}

void Tray::refreshIcon() { icon_->setIcon(symbolIcon(traySymbol(context_.model.phase()))); }

void Tray::show() { icon_->show(); }

void Tray::togglePanel() {
    // A click on the icon first hides the open popup (a click outside it): that click closes.
    if (panel_->isVisible() || (hiddenAt_.isValid() && hiddenAt_.elapsed() < 250)) {
        hidePanel();
        return;
    }
    showPanel();
}

void Tray::showPanel() {
    panel_->adjustSize();
    QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
    panel_->setGeometry(panelPlace(panel_->sizeHint(), icon_->geometry(), pointer, area));
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void Tray::hidePanel() { panel_->hide(); }

}  // namespace mira
