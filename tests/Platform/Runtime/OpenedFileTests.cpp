// Files opened for serving: only regular files, never through a link, sized from what was opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/OpenedFile.h"

using namespace mira;
namespace fs = std::filesystem;

TEST(OpenedFile, RefusesWhatIsNotARegularFileReachedDirectly) {
    test::TempDir dir("mira-opened-");
    std::ofstream(dir.path() / "real.bin") << "payload";
    // The link's target is a readable regular file, so the refusal expected below can only come
    // from the link itself.
    fs::create_symlink(dir.path() / "real.bin", dir.path() / "link.bin");
    fs::create_directory(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"link.bin", OpenedFile::cannotOpen},
        {"missing.bin", OpenedFile::cannotOpen},
        {"folder", OpenedFile::notRegular},
        {"pipe", OpenedFile::notRegular},  // must not block waiting for a writer
    };
    for (const auto& c : cases) {
        auto opened = OpenedFile::openNoFollow(dir.path() / c.name);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().code, c.code) << c.name;
        EXPECT_STREQ(opened.error().domain.c_str(), OpenedFile::kDomain);
    }
}

TEST(OpenedFile, KeepsReadingWhatWasOpenedAfterThePathIsReplaced) {
    test::TempDir dir("mira-opened-");
    fs::path path = dir.path() / "movie.mp4";
    std::ofstream(path) << "0123456789";
    auto opened = OpenedFile::openNoFollow(path);
    ASSERT_TRUE(opened);
    // The name is removed first because writing to the existing path would truncate the very file
    // that is still open. Once it is gone, the stream creates a separate file of 32 bytes, while
    // the opened one keeps its 10.
    fs::remove(path);
    std::ofstream(path) << "replaced, and longer than before";
    EXPECT_EQ(opened->size(), 10u);
    EXPECT_EQ(opened->readPrefix(4), "0123");
    EXPECT_EQ(opened->readPrefix(64), "0123456789");  // shorter when there is less
    uint8_t buffer[8];
    // Offset 7 of 10 leaves three bytes, fewer than the buffer holds, so the count is what marks
    // the valid part. Reading at offset 10, exactly the end, gives 0 and not an error.
    EXPECT_EQ(opened->readAt(buffer, 7), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "789");
    EXPECT_EQ(opened->readAt(buffer, 10), 0);
}
