/*
 * Pairs each track with its converted file and records it twice under one served name: in the map
 * that goes to the file server, and in the list used to switch tracks.
 */
#include "Cast/MediaPlayer/MediaSubtitles.h"

namespace mira {

OfferedSubtitles offerSubtitles(const std::vector<SubtitleTrack>& tracks, const SubtitleStore::Converted& converted,
                                int64_t generation, double shiftBy,
                                const std::optional<std::filesystem::path>& shiftDir) {
    OfferedSubtitles out;
    const std::string gen = std::to_string(generation);
    for (size_t i = 0; i < tracks.size(); ++i) {
        const SubtitleTrack& track = tracks[i];
        auto found = converted.find(track.id);
        if (found == converted.end()) continue;
        std::filesystem::path file = found->second;
        if (shiftBy > 0) {
            // Without a folder for the copy the track is dropped, as its unshifted cues would run
            // late.
            if (!shiftDir) continue;
            auto copy = SubtitleStore::shifted(file, shiftBy, *shiftDir / ("g" + gen + "_" + track.id + ".vtt"));
            if (!copy) continue;
            file = *copy;
        }
        std::string name = "sub_" + gen + "_" + std::to_string(i) + ".vtt";
        out.files[name] = file;
        // Ids come from the position in `tracks`, so skipped tracks leave gaps: if only tracks 0
        // and 2 are converted, the ids are 1 and 3.
        out.loaded.push_back({int(i) + 1, track, name});
    }
    return out;
}

}  // namespace mira
