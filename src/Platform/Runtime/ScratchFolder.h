#pragma once
// A private working folder under the temporary directory (conversion output, subtitle copies),
// marked as in use for as long as this object lives: the mark is a lock on the folder that the
// system drops when the process ends, crash included. The next run removes folders whose mark
// is gone, so a crash leaves nothing behind for long.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace mira {

class ScratchFolder {
public:
    // Creates `folder` (mode 0700, its parents as needed) and marks it. Null when it already
    // exists (nobody else may have prepared it for us) or cannot be made.
    static std::unique_ptr<ScratchFolder> make(const std::filesystem::path& folder);
    ~ScratchFolder();  // drops the mark; removes nothing
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Removes, with their contents, the folders in `parent` whose names begin with one of
    // `prefixes`, that belong to this user and that no running process marks, leaving alone any
    // changed in the last `minimumAge` seconds (one may be between its creation and its mark).
    // Returns how many it removed.
    static int removeAbandoned(const std::filesystem::path& parent, const std::vector<std::string_view>& prefixes,
                               double minimumAge = 60);

private:
    ScratchFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace mira
