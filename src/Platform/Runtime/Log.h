#pragma once
// The program's one logger. Every subsystem logs through Log::info.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mira {

namespace Log {
// Writes "[HH:mm:ss.SSS] message" to standard output and appends it to the log file. A message
// longer than maxMessageBytes is cut, and line breaks and other control characters in it are
// shown escaped (line breaks at its end are dropped): messages carry text from the TV and the
// network.
void info(std::string_view message);
inline constexpr size_t maxMessageBytes = 4000;
// Past this size the file is renamed to "Miravellon.log.1" (replacing an older copy) and a new
// one is started, so the log never holds much more than twice this.
inline constexpr size_t maxFileBytes = 4 * 1024 * 1024;
// The message as it is written: cut and with control characters escaped.
std::string lineText(std::string_view message);
// $XDG_STATE_HOME/Miravellon/Miravellon.log (default ~/.local/state/Miravellon/Miravellon.log).
const std::filesystem::path& fileURL();
// From now on lines go to standard error only and the log file is never opened: for a run
// that leaves nothing behind and keeps standard output for its own results.
void keepOffDisk();
// True when MIRAVELLON_DEBUG is set: RTP senders and the audio encoder add debug lines.
bool debugEnabled();
}  // namespace Log

}  // namespace mira
