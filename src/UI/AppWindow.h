#pragma once
// The main window's frame: the menu bar over the content; its size follows the content.
#include <functional>

#include <QWidget>

#include "UI/ViewContext.h"

class QCloseEvent;

namespace mira {

class AppCommands;
class MainWindow;

class AppWindow : public QWidget {
    Q_OBJECT

public:
    AppWindow(ViewContext& context, QWidget* parent = nullptr);
    MainWindow* content() const { return content_; }
    AppCommands* commands() const { return commands_; }
    // Asked when the user closes the window: true lets it close (hide).
    std::function<bool()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    MainWindow* content_;
    AppCommands* commands_;
};

}  // namespace mira
