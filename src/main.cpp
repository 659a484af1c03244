#include "App/CommandLine.h"
#include "App/Entry.h"
#include "UI/MiravellonApp.h"

int main(int argc, char** argv) {
    // The caster and the renderer start no Qt at all.
    std::vector<std::string> args(argv, argv + argc);
    if (mira::chooseMode(args).mode == mira::ModeChoice::Mode::application) return mira::MiravellonApp::run(argc, argv);
    return mira::Entry::main(argc, argv);
}
