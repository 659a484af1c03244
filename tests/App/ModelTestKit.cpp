#include "ModelTestKit.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>

#include "App/QtMainQueue.h"
#include "Platform/Runtime/Defaults.h"

namespace mira::test {

void ensureQtApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the process, as an application object is.
    new QCoreApplication(argc, argv);
    QtMainQueue::install();
}

bool runEventsUntil(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Wakes the wait for events now and then: other threads change what `done` reads without one.
    QTimer wake;
    wake.start(2);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void drainEvents(double seconds) {
    runEventsUntil([] { return false; }, seconds);
}

AppModel::Platform FakeModelPlatform::platform() {
    AppModel::Platform p;
    p.displays = [this] { return displays; };
    p.mainDisplayID = [this] { return mainDisplay; };
    // Copied now: the list is read on a background queue.
    auto list = windows;
    p.windows = [list] { return list; };
    p.ownPid = 4242;
    p.displayServer = displayServer;
    p.screenAccessGranted = [] { return true; };
    p.launchAtLoginEnabled = [] { return false; };
    p.sendEvent = [this](const std::string& type, std::map<std::string, std::string> payload) {
        events.emplace_back(type, std::move(payload));
    };
    p.startServices = false;
    return p;
}

void ModelTest::SetUp() {
    ensureQtApp();
    Defaults::useFileForTesting(dir.path() / "defaults.json");
}

void ModelTest::TearDown() {
    model.reset();
    // Tasks the model posted find it gone.
    drainEvents();
}

std::shared_ptr<AppModel> ModelTest::makeModel() {
    model = AppModel::make(fake->platform());
    return model;
}

Defaults& ModelTest::settings() { return Defaults::standard(); }

MirrorAudioPath::Platform inertAudioPlatform() {
    MirrorAudioPath::Platform audio;
    audio.tapSwitchedOff = true;
    audio.permission = [] { return MirrorAudioPath::Permission::granted; };
    audio.muteSpeakers = [] {};
    audio.restoreSpeakers = [] {};
    return audio;
}

}  // namespace mira::test
