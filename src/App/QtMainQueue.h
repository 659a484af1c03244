#pragma once
// The application's main queue runs inside Qt's event loop.

namespace mira::QtMainQueue {

// Makes every task posted to Queue::main() run on the thread of the Qt application object.
// Call once, after the QCoreApplication (or QApplication) exists.
void install();
// Undoes install(): before the Qt application object goes away.
void uninstall();

}  // namespace mira::QtMainQueue
