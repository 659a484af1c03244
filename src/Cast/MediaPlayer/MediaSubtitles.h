#pragma once
// The subtitle files one stream of a media session offers the TV: the converted WebVTT files of
// the session's tracks, moved in time for a conversion that starts part-way into the file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Cast/MediaPlayer/MediaMessages.h"
#include "Media/SubtitleStore.h"

namespace mira {

struct OfferedSubtitles {
    std::vector<LoadedSubtitle> loaded;
    std::map<std::string, std::filesystem::path> files;  // served name -> file
};

// Every track of `tracks` that has a converted file, in order, served as "sub_<gen>_<index>.vtt".
// With `shiftBy` above 0, each file is first copied into `shiftDir` (absent: not available) as
// "g<gen>_<track id>.vtt" with its cues that much earlier; a track whose copy fails is left out.
OfferedSubtitles offerSubtitles(const std::vector<SubtitleTrack>& tracks, const SubtitleStore::Converted& converted,
                                int64_t generation, double shiftBy,
                                const std::optional<std::filesystem::path>& shiftDir);

}  // namespace mira
