#include "App/CommandLine.h"
#include "App/Entry.h"
#include "Platform/Signals.h"
#include "UI/MiravellonApp.h"

int main(int argc, char** argv) {
    // Every write checks its result; a closed peer must not kill the application either.
    mira::Signals::ignoreBrokenPipes();
    // The caster and the renderer start no Qt at all.
    std::vector<std::string> args(argv, argv + argc);
    if (mira::chooseMode(args).mode == mira::ModeChoice::Mode::application) return mira::MiravellonApp::run(argc, argv);
    return mira::Entry::main(argc, argv);
}
