#include "App/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "Platform/Runtime/Dispatch.h"

namespace mira::QtMainQueue {

void install() {
    Dispatch::setMainDriver([](Task drain) {
        // Called from any thread; a queued call runs `drain` on the application's thread.
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(drain), Qt::QueuedConnection);
    });
    // Tasks posted before the driver was there.
    Queue::main()->async([] {});
}

void uninstall() { Dispatch::setMainDriver({}); }

}  // namespace mira::QtMainQueue
