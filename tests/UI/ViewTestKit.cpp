#include "ViewTestKit.h"

#include "App/QtMainQueue.h"
#include "Platform/Desktop/FontSet.h"

// The font configuration library under Qt's font database keeps a few blocks for the life of
// the process; only those are not reported as leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace mira::test {

void ensureWidgetApp() {
    if (QCoreApplication::instance()) return;
    // No test needs a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Text is measured in one known font, whatever other fonts the machine has.
    if (auto fonts = FontSet::useOnly("/usr/share/fonts/truetype/dejavu", "DejaVu Sans"); !fonts)
        ADD_FAILURE() << "no test font: " << fonts.error().message();
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the process, as an application object is.
    new QApplication(argc, argv);
    QtMainQueue::install();
}

CastDevice tv(const std::string& id, const std::string& name, std::optional<std::string> model) {
    CastDevice d;
    d.id = id;
    d.name = name;
    d.model = std::move(model);
    d.endpoint.host = "127.0.0.1";
    d.endpoint.port = 8009;
    return d;
}

void ViewTest::SetUp() {
    ensureWidgetApp();
    ModelTest::SetUp();
    remakeModel();
    host = std::make_unique<QWidget>();
    hostBox = new QVBoxLayout(host.get());
    host->resize(420, 200);
    host->show();
}

void ViewTest::remakeModel() {
    makeModel();
    context = std::make_unique<ViewContext>(*model);
    auto record = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
    context->actions.toggleCasting = record("toggleCasting");
    context->actions.promptAddDevice = record("promptAddDevice");
    context->actions.allowSystemAudio = record("allowSystemAudio");
    context->actions.relaunch = record("relaunch");
    context->actions.sendReport = record("sendReport");
    context->actions.requestScreenPermission = record("requestScreenPermission");
    context->actions.openAddress = [this](const std::string& address) { calls.push_back("open " + address); };
    context->actions.canOpenAddress = [this](const std::string& address) { return !unopenable.count(address); };
}

void ViewTest::TearDown() {
    host.reset();
    context.reset();
    ModelTest::TearDown();
}

void ViewTest::settle() {
    QApplication::processEvents();
    host->resize(420, host->sizeHint().height());
    QApplication::processEvents();
}

}  // namespace mira::test
