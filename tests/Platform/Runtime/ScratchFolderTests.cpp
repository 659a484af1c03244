// Working folders marked in use, and the clean-up of those an ended run left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/ScratchFolder.h"

namespace mira {
namespace {

namespace fs = std::filesystem;

TEST(ScratchFolder, OnlyFoldersNoRunningProcessMarksAreRemoved) {
    test::TempDir dir;
    const fs::path& tmp = dir.path();
    auto live = ScratchFolder::make(tmp / "Miravellon-HLS-live0001");
    ASSERT_TRUE(live);
    EXPECT_EQ(fs::status(live->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(ScratchFolder::make(live->path())) << "an existing folder is never taken over";
    {
        auto released = ScratchFolder::make(tmp / "Miravellon-Subs-done0001");
        ASSERT_TRUE(released);
        std::ofstream(released->path() / "s0.vtt") << "WEBVTT\n";
    }
    // What a crashed run leaves: a folder nobody marks (the system dropped the dead process's lock).
    fs::create_directories(tmp / "Miravellon-HLS-crash001" / "deeper");
    fs::create_directory(tmp / "Miravellon-Report-kept");
    fs::create_directory(tmp / "Miravellon-HLS-");  // the prefix alone is no working folder of ours
    fs::create_directory(tmp / "elsewhere");
    std::ofstream(tmp / "elsewhere" / "keep.txt") << "keep";
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "Miravellon-HLS-link0001");

    // Too young: one may be between its creation and its mark.
    EXPECT_EQ(ScratchFolder::removeAbandoned(tmp, {"Miravellon-HLS-", "Miravellon-Subs-"}, 3600), 0);
    EXPECT_TRUE(fs::exists(tmp / "Miravellon-HLS-crash001"));

    EXPECT_EQ(ScratchFolder::removeAbandoned(tmp, {"Miravellon-HLS-", "Miravellon-Subs-"}, 0), 2);
    EXPECT_FALSE(fs::exists(tmp / "Miravellon-HLS-crash001"));
    EXPECT_FALSE(fs::exists(tmp / "Miravellon-Subs-done0001"));
    EXPECT_TRUE(fs::is_directory(live->path()));
    EXPECT_TRUE(fs::exists(tmp / "Miravellon-Report-kept"));
    EXPECT_TRUE(fs::exists(tmp / "Miravellon-HLS-"));
    // A link is neither followed nor removed.
    EXPECT_TRUE(fs::is_symlink(tmp / "Miravellon-HLS-link0001"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "keep.txt"));

    live.reset();
    EXPECT_EQ(ScratchFolder::removeAbandoned(tmp, {"Miravellon-HLS-"}, 0), 1);
}

TEST(ScratchFolderChild, DISABLED_MarkThenHang) {
    auto folder = ScratchFolder::make(fs::path(getenv("MIRA_SCRATCH")));
    ASSERT_TRUE(folder);
    std::printf("marked\n");
    std::fflush(stdout);
    test::hangUntilKilled();
}

TEST(ScratchFolder, AKilledProgramsFolderIsRemovedByTheNextRun) {
    test::TempDir dir;
    fs::path folder = dir.path() / "Miravellon-HLS-killed01";
    auto out = dir.path() / "child.out";
    test::ChildProcess program(test::selfTestArgv("ScratchFolderChild.DISABLED_MarkThenHang"),
                               {{"MIRA_SCRATCH", folder.string()}}, out);
    ASSERT_TRUE(test::waitForText(out, "marked\n", 60)) << test::readText(out);
    EXPECT_EQ(ScratchFolder::removeAbandoned(dir.path(), {"Miravellon-HLS-"}, 0), 0);  // still in use
    program.signal(SIGKILL);
    EXPECT_TRUE(program.wait(30));
    EXPECT_EQ(ScratchFolder::removeAbandoned(dir.path(), {"Miravellon-HLS-"}, 0), 1);
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace mira
