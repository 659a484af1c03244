#include "App/CommandLine.h"
#include "App/Entry.h"
#include "Platform/Runtime/Signals.h"
#include "UI/MiravellonApp.h"
#include "UI/Renderer.h"

int main(int argc, char** argv) {
    // Every write checks its result; a closed peer must not kill the application either.
    mira::Signals::ignoreBrokenPipes();
    // The caster starts no Qt at all.
    std::vector<std::string> args(argv, argv + argc);
    auto choice = mira::chooseMode(args);
    switch (choice.mode) {
    case mira::ModeChoice::Mode::application: return mira::MiravellonApp::run(argc, argv);
    case mira::ModeChoice::Mode::renderer: return mira::UIRenderer::run(choice.outputDir, choice.dark);
    case mira::ModeChoice::Mode::caster: break;
    }
    return mira::Entry::main(argc, argv);
}
