#pragma once
// Subtitles for the TV's player: text tracks converted to WebVTT with ffmpeg, each file and set
// of tracks once per run (cached by path, modification time and tracks), and copies moved in
// time for a converted stream that starts part-way into the file.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Media/SubtitleTrack.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira::SubtitleStore {

// Track id -> its WebVTT file.
using Converted = std::map<std::string, std::filesystem::path>;

// The serial queue "subtitles.store": every conversion runs on it, one at a time.
const std::shared_ptr<Queue>& queue();

// Converts the tracks in the background (utility priority) so a later prepare finds them
// cached. Returns at once; does nothing for an empty list or without ffmpeg.
void prewarm(const std::filesystem::path& video, const std::vector<SubtitleTrack>& tracks);

// Converts the tracks (all embedded ones in one ffmpeg run when possible), or returns the
// cached result of an earlier conversion of the same file and tracks. Runs on `queue` (a call
// from elsewhere waits for it there). Tracks that fail are missing from the result. Without
// ffmpeg: empty, and nothing is cached.
Converted prepare(const std::filesystem::path& video, const std::vector<SubtitleTrack>& tracks);

// The cached result for the file and tracks; absent while that conversion has not finished.
std::optional<Converted> ready(const std::filesystem::path& video, const std::vector<SubtitleTrack>& tracks);

// Writes `source` with every cue moved `offset` seconds earlier to `destination` (atomically;
// its folder must exist). The destination, or absent when the source cannot be read as UTF-8
// or the write fails.
std::optional<std::filesystem::path> shifted(const std::filesystem::path& source, double offset,
                                             const std::filesystem::path& destination);

// The re-timing itself, on text: cues ending within 50 ms after the new time 0 go (with their
// identifier line), the rest move earlier, settings and other lines stay, lines end in "\n".
std::string shiftText(std::string_view webVTT, double offset);

// The cache key: path, modification time, track ids and the paths of file tracks.
std::string key(const std::filesystem::path& video, const std::vector<SubtitleTrack>& tracks);

// How long one subtitle run may take before it is killed and counts as failed: reading every
// subtitle of a long film from a slow disk takes well under this.
constexpr double defaultRunSeconds = 180;
// Tests shorten it; 0 or less restores the default.
void setRunSeconds(double seconds);

// Runs a tool with both outputs to the null device: true when it exited with status 0 within
// the run limit (a tool still running then is killed).
bool run(const std::string& tool, const std::vector<std::string>& args);

// A WebVTT time ("01:02:03.500", "02:03.5", "3.25") in seconds; absent unless it is one to
// three finite decimal numbers separated by ":".
std::optional<double> parse(std::string_view text);

// Seconds as "HH:MM:SS.mmm" (hours may have more digits). Negative and not-a-number values
// give 00:00:00.000; huge values are capped instead of overflowing.
std::string format(double seconds);

// Where ffmpeg is looked for; tests install their own. Null restores MediaProbe::tool("ffmpeg").
void setToolFinder(std::function<std::optional<std::string>()> finder);

}  // namespace mira::SubtitleStore
