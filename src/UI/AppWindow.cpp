/*
 * Stacks the menu bar and the content in one window and builds the menu commands and the content
 * from the same context. Closing from the menu and closing from the desktop both end in
 * closeEvent, where onClose can refuse.
 */
#include "UI/AppWindow.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QVBoxLayout>

#include "UI/AppCommands.h"
#include "UI/MainWindow.h"

namespace mira {

AppWindow::AppWindow(ViewContext& context, QWidget* parent) : QWidget(parent) {
    setWindowTitle("Miravellon");
    setObjectName("main");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    // The window is exactly as large as its content, which changes with the state.
    box->setSizeConstraint(QLayout::SetFixedSize);
    auto* bar = new QMenuBar(this);
    box->setMenuBar(bar);
    commands_ = new AppCommands(context, this);
    commands_->install(bar);
    content_ = new MainWindow(context, this);
    box->addWidget(content_);
    // Goes through close(), so the menu's command is also subject to onClose.
    commands_->closeWindow = [this] { close(); };
}

void AppWindow::closeEvent(QCloseEvent* event) {
    // With no onClose set the window simply closes.
    if (onClose && !onClose()) {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace mira
