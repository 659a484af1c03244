#pragma once
// Program entry: picks the command-line caster, the screenshot renderer or the application.
#include <string>
#include <vector>

namespace mira::Entry {

// Runs the mode that the command line asks for; returns the process's exit status. Before
// anything else it ignores SIGPIPE for the whole process (Signals::ignoreBrokenPipes).
int main(int argc, char** argv);
// Gives back the sound that an earlier run, ended without its clean-up (a crash, a kill), left
// silenced: the muted speakers and the streams parked on a private output. Called by the caster
// before it casts, and by the application when it starts.
void giveSoundBack();
// The command-line caster: mirrors the main display or the test pattern to the TV at --host.
// Returns only to end the process: 2 after the usage line, else 0 when the session has ended.
int runCLI(const std::vector<std::string>& args);

}  // namespace mira::Entry
