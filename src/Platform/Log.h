#pragma once
// The program's one logger. Every subsystem logs through Log::info.
#include <filesystem>
#include <string_view>

namespace mira {

namespace Log {
// Writes "[HH:mm:ss.SSS] message" to standard output and appends it to the log file.
void info(std::string_view message);
// $XDG_STATE_HOME/Miravellon/Miravellon.log (default ~/.local/state/Miravellon/Miravellon.log).
const std::filesystem::path& fileURL();
// True when MIRAVELLON_DEBUG is set: RTP senders and the audio encoder add debug lines.
bool debugEnabled();
}  // namespace Log

}  // namespace mira
