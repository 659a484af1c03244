#pragma once
// The one-line summary under the chosen media file: duration, video codec, picture size and
// file size, each left out when it is not known, joined by " · ". The facts come from ffprobe
// (run off the main thread, with a deadline) and the file system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mira::MediaSummary {

struct Facts {
    std::optional<double> duration;       // seconds
    bool hasVideo = false;                // a video track other than cover art
    std::optional<std::string> codecTag;  // the first video track's stored tag: "avc1", "hvc1", ...
    std::optional<double> width, height;  // as stored, before any rotation
    std::optional<uint64_t> bytes;
};

// "1:35:00 · H.264 · 1920×1080 · 2.1 GB"; empty when nothing is known.
std::string line(const Facts& facts);
// "0:59", "1:00:00"; none for an unknown, zero or too large duration.
std::optional<std::string> duration(double seconds);
// Decimal units as file managers show them: "512 bytes", "345 KB", "12.3 MB", "2.1 GB".
std::string byteCount(uint64_t bytes);

// The facts in ffprobe's JSON (format and streams); nothing known when it cannot be read.
Facts fromProbeJson(const std::string& json);
// Runs ffprobe on the file (at most `deadline` seconds) and reads its size. Blocks.
Facts read(const std::filesystem::path& file, double deadline = 20);

// Reads the summary of `file` on a background queue and hands the line to `done` on the
// main queue; an empty path gives "" at once.
void describe(const std::optional<std::filesystem::path>& file, std::function<void(std::string)> done);

}  // namespace mira::MediaSummary
