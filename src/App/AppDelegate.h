#pragma once
// What the window application does at launch, with files handed to it, and when asked to quit.
#include <filesystem>
#include <functional>
#include <vector>

namespace mira {

class AppModel;

namespace AppDelegate {

// At launch: gives back the sound and removes the second screen a crashed run left behind.
void launched();

// Files opened with the application: while idle, media mode with the first file; otherwise,
// or with no file, nothing. Returns whether the files were taken.
bool openFiles(AppModel& model, const std::vector<std::filesystem::path>& files);

// The delay between stopping a cast and the end of the process, so STOP reaches the TV.
inline constexpr double quitDelay = 0.6;

// Asked to quit: idle answers true (quit now). Otherwise the cast is recorded as ended, the
// model goes back to idle, the sessions are stopped, and `reply` runs on the main queue
// quitDelay seconds later; the answer is false (quit later).
bool shouldTerminate(AppModel& model, std::function<void()> reply);

}  // namespace AppDelegate

}  // namespace mira
