// Where the external media tools are found.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Kit/ChildProcess.h"
#include "Media/MediaProbe.h"

using namespace mira;
namespace fs = std::filesystem;

// The order decides which copy is used: first the Helpers folder beside the program's bin folder,
// then the two fixed folders, then PATH. The relative and the empty PATH entry are dropped.
TEST(MediaTool, CandidatesComeInTheirOrder) {
    auto c = mediaToolCandidates("ffprobe", fs::path("/opt/mira/bin/miravellon"), "/usr/bin:relative::/bin");
    std::vector<fs::path> want{"/opt/mira/Helpers/ffprobe", "/opt/homebrew/bin/ffprobe", "/usr/local/bin/ffprobe",
                               "/usr/bin/ffprobe", "/bin/ffprobe"};
    EXPECT_EQ(c, want);
    // Without a program path or PATH, only the two fixed folders remain.
    EXPECT_EQ(mediaToolCandidates("ffmpeg", std::nullopt, "").size(), 2u);
}

// The plain file lacks the execute bit, and a folder normally has it but is not a file, so both
// are passed over. Of the two that qualify, the earlier wins.
TEST(MediaTool, TheFirstExecutableFileWins) {
    test::TempDir dir("mira-tool-");
    auto make = [&](const std::string& name, mode_t mode) {
        fs::path p = dir.path() / name;
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
        return p;
    };
    fs::path plain = make("plain", 0644), first = make("first", 0755), second = make("second", 0755);
    fs::create_directory(dir.path() / "folder");
    EXPECT_EQ(firstExecutable({dir.path() / "missing", plain, dir.path() / "folder", first, second}), first.string());
    EXPECT_EQ(firstExecutable({plain, dir.path() / "missing"}), std::nullopt);
}

TEST(MediaTool, FindsTheInstalledTools) {
    // The test machine has the Debian ffmpeg package.
    auto probe = MediaProbe::tool("ffprobe");
    ASSERT_TRUE(probe);
    EXPECT_EQ(fs::path(*probe).filename(), "ffprobe");
    EXPECT_FALSE(MediaProbe::tool("no-such-media-tool"));
}
