// Atomic writes and private scratch folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/Files.h"

using namespace mira;
namespace fs = std::filesystem;

namespace {
// Reads in binary so that the bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(Files, WriteAtomicallyReplacesTheWholeFileAndLeavesNothingBehind) {
    test::TempDir dir("mira-files-");
    fs::path f = dir.path() / "a.vtt";
    ASSERT_TRUE(Files::writeAtomically(f, "first version, longer"));
    // Shorter than the first text on purpose: writing over the old bytes without truncating would
    // leave the first version's tail.
    ASSERT_TRUE(Files::writeAtomically(f, "second"));
    EXPECT_EQ(readFile(f), "second");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One entry means that no temporary file from either write stayed beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A folder that does not exist: failure, nothing written.
    EXPECT_FALSE(Files::writeAtomically(dir.path() / "missing" / "b.vtt", "x"));
}

TEST(Files, PrivateFolderIsNewAndOnlyOurs) {
    test::TempDir dir("mira-files-");
    // The parent "deeper" does not exist yet, so the call has to create the missing folders above
    // as well.
    fs::path folder = dir.path() / "deeper" / "Miravellon-Subs-1234ABCD";
    ASSERT_TRUE(Files::makePrivateFolder(folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(Files::makePrivateFolder(folder));  // someone's existing folder is never taken over
}
