// Feeds arbitrary text as ffprobe output, then asks every question the program asks of a probe.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Media/MediaProbe.h"

using namespace mira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto probe = MediaProbe::fromJson(std::string(reinterpret_cast<const char*>(data), size));
    if (!probe) return 0;
    size_t sum = probe->container.size() + probe->resolutionName().size() + size_t(probe->isHDR);
    // Runs from -1 to one past the last track, so indexes just outside the list are asked about
    // too: with two tracks it tries -1, 0, 1 and 2.
    for (int track = -1; track <= int(probe->audioTracks.size()); ++track) {
        sum += probe->playsDirectly(track);
        sum += probe->conversionReason(track).value_or("").size();
    }
    for (const auto& t : probe->audioTracks) sum += t.label().size();
    for (const auto& s : probe->subtitles) sum += s.name.size() + s.language.value_or("").size();
    for (auto q : probe->qualityChoices()) sum += size_t(probe->rung(q).value_or(MediaRung{}).width);
    std::optional<MediaRung> step;
    // Begins with no rung and feeds each answer back in as the next question. Only an empty answer
    // ends the loop, so each rung must lead to the end of the ladder.
    do {
        step = probe->rungBelow(step, 6500000);
        sum += step ? size_t(step->bitRate) : 0;
    } while (step);
    (void)sum;
    return 0;
}
