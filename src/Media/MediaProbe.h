#pragma once
// What is in a media file (from ffprobe), and whether the TV's own player can play it as it is.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Media/MediaQuality.h"
#include "Media/SubtitleTrack.h"

namespace mira {

struct MediaProbe {
    struct AudioTrack {
        int id = 0;  // ordinal among the file's audio streams, from 0
        std::string codec;
        int channels = 2;
        std::optional<std::string> language;
        std::optional<std::string> title;

        std::string label() const;
        bool operator==(const AudioTrack&) const = default;
    };

    std::string container;
    std::optional<std::string> videoCodec;
    std::vector<AudioTrack> audioTracks;
    double duration = 0;
    int width = 0, height = 0;
    std::vector<SubtitleTrack> subtitles;
    int pictureSubtitles = 0;
    long long bitRate = 0;
    bool isHDR = false;

    static const std::set<std::string>& castVideo();
    static const std::set<std::string>& castAudio();
    static const std::vector<std::string>& castContainers();
    static const std::set<std::string>& textSubtitles();

    // ffprobe answers a readable file in well under a second; one that takes this long is stuck.
    static constexpr double probeSeconds = 20;
    // Runs ffprobe on the file and reads what it says; blocks until the tool exits, at most
    // `seconds` (then it is killed). Absent on any failure.
    static std::optional<MediaProbe> probe(const std::filesystem::path& file, double seconds = probeSeconds);
    // Reads ffprobe's JSON (streams and format). Absent when it is not a JSON object; odd fields
    // take their defaults.
    static std::optional<MediaProbe> fromJson(const std::string& text);
    // The external tool ("ffprobe" or "ffmpeg") this program runs, if one is installed.
    static std::optional<std::string> tool(const std::string& name);

    bool playsDirectly(int audioTrack) const;
    std::optional<std::string> conversionReason(int audioTrack) const;
    bool containerSupported() const;
    std::string resolutionName() const;

    // The file's own ladder of conversion steps, and what a quality choice maps to.
    std::vector<MediaRung> ladder() const;
    std::optional<MediaRung> rung(MediaQuality quality) const;
    std::vector<MediaQuality> qualityChoices() const;
    std::optional<MediaRung> rungBelow(const std::optional<MediaRung>& current,
                                       std::optional<long long> maxBitRate) const;

    static std::string codecName(const std::string& codec);
    static std::optional<std::string> languageName(const std::optional<std::string>& code);
    static std::optional<std::string> twoLetter(const std::optional<std::string>& code);
};

// Where the external tools are looked for, in order: the program's own helpers folder (the
// executable's folder's parent, then "Helpers"), "/opt/homebrew/bin/", "/usr/local/bin/", then
// every folder of `searchPath` (a PATH value). Pure, so the order can be tested.
std::vector<std::filesystem::path> mediaToolCandidates(const std::string& name,
                                                       const std::optional<std::filesystem::path>& executable,
                                                       const std::string& searchPath);
// Once per run, before the first conversion: removes the conversion and subtitle folders that an
// earlier run left behind when it ended without cleaning up (a crash, a kill).
void removeAbandonedToolFolders();
// The first candidate that is an executable regular file.
std::optional<std::string> firstExecutable(const std::vector<std::filesystem::path>& candidates);

}  // namespace mira
