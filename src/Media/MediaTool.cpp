// Finding the external media tools (ffprobe, ffmpeg).

#include <cstdlib>
#include <mutex>

#include "Media/MediaProbe.h"
#include "Platform/Runtime/Files.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/ScratchFolder.h"

namespace mira {

namespace fs = std::filesystem;

// Locates an external tool on disk and clears leftover working folders once per process. tool()
// gathers the running executable's path and PATH, mediaToolCandidates() orders the possible places
// without checking them, and firstExecutable() returns the first that passes the file check. An
// earlier place therefore wins over a later one.
std::vector<fs::path> mediaToolCandidates(const std::string& name, const std::optional<fs::path>& executable,
                                          const std::string& searchPath) {
    std::vector<fs::path> out;
    // An executable at /opt/app/bin/mira gives /opt/app/Helpers/name.
    if (executable && executable->has_parent_path())
        out.push_back(executable->parent_path().parent_path() / "Helpers" / name);
    out.push_back(fs::path("/opt/homebrew/bin") / name);
    out.push_back(fs::path("/usr/local/bin") / name);
    size_t start = 0;
    // The <= lets an empty last piece through, which the check below drops; start then passes the
    // size and the loop ends.
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string dir = searchPath.substr(start, end - start);
        // Only absolute folders: a relative PATH entry would run whatever the current folder holds.
        if (!dir.empty() && dir[0] == '/') out.push_back(fs::path(dir) / name);
        start = end + 1;
    }
    return out;
}

std::optional<std::string> firstExecutable(const std::vector<fs::path>& candidates) {
    for (auto& c : candidates)
        if (Files::isExecutableFile(c)) return c.string();
    return std::nullopt;
}

std::optional<std::string> MediaProbe::tool(const std::string& name) {
    std::error_code ec;
    // With ec a failed read doesn't throw; the helpers folder is just left out.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const char* path = std::getenv("PATH");
    return firstExecutable(
        mediaToolCandidates(name, ec ? std::nullopt : std::optional<fs::path>(exe), path ? path : ""));
}

void removeAbandonedToolFolders() {
    static std::once_flag once;
    // Callers arriving during the cleanup wait for it to finish.
    std::call_once(once, [] {
        int n = ScratchFolder::removeAbandoned(Files::temporaryDirectory(), {"Miravellon-HLS-", "Miravellon-Subs-"});
        if (n) Log::info("Removed " + std::to_string(n) + " working folders left by an earlier run");
    });
}

}  // namespace mira
