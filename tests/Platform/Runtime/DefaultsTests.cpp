/*
 * Drives a JSON-backed settings store through real files in temporary folders. Most tests write
 * through one Defaults object and then open a second one on the same path, so the check covers the
 * file and not the first object's memory. Damaged input is put at the path before the store is
 * constructed, because loading and moving a bad file aside happen in the constructor. Survival of
 * a kill is checked with a child process that runs the disabled test and reports through a text
 * file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/Defaults.h"

using namespace mira;
using nlohmann::json;
using test::TempDir;

// Runs only inside the crash test: writes through the standard store, says so, then waits to be killed.
TEST(DefaultsChild, DISABLED_WriteThenHang) {
    Defaults& d = Defaults::standard();
    ASSERT_TRUE(d.set("bitrate", 12));
    ASSERT_TRUE(d.set("device", "Living Room TV"));
    std::printf("written\n");
    // The output goes to a file and the process never exits normally, so without the flush the
    // parent would wait for text still sitting in the buffer.
    std::fflush(stdout);
    test::hangUntilKilled();
}

// SIGKILL cannot be caught, so no destructor or exit handler gets a chance to save. The values
// survive only if set has them in the file by the time it returns.
TEST(Defaults, AValueWrittenJustBeforeSigkillIsThereOnTheNextStart) {
    TempDir home;
    auto config = home.path() / "config";
    auto out = home.path() / "child.out";
    {
        // Both variables point into the temporary folder, which keeps the child's standard store
        // away from the settings of whoever runs the tests.
        test::ChildProcess child(test::selfTestArgv("DefaultsChild.DISABLED_WriteThenHang"),
                                 {{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}}, out);
        ASSERT_TRUE(test::waitForText(out, "written\n", 60)) << test::readText(out);
        child.signal(SIGKILL);
        // With SIGKILL being 9 this is 137, which shows the child died from the signal and did not
        // end by itself.
        EXPECT_EQ(child.wait(10), 128 + SIGKILL);
    }
    Defaults next(config / "Miravellon" / "defaults.json");
    EXPECT_EQ(next.integer("bitrate"), 12);
    EXPECT_EQ(next.string("device"), "Living Room TV");
}

TEST(Defaults, TypedReadsTellAMissingKeyFromAnotherShape) {
    TempDir dir;
    Defaults d(dir.path() / "Miravellon" / "defaults.json");  // the folder is made on the first write
    d.set("text", "hello");
    d.set("flag", true);
    d.set("int", 1080);
    d.set("real", 2.5);
    d.set("dict", json{{"tv1", 1080}});
    // 2^63 is one more than the largest signed 64-bit value, so the integer read below must refuse
    // it instead of wrapping to a negative number.
    d.set("huge", json(uint64_t(1) << 63));

    EXPECT_EQ(d.string("text"), "hello");
    EXPECT_EQ(d.boolean("flag"), true);
    EXPECT_EQ(d.integer("int"), 1080);
    // Widening goes one way: 1080 also reads as 1080.0, but 2.5 does not read as an integer.
    EXPECT_EQ(d.number("int"), 1080.0);
    EXPECT_EQ(d.number("real"), 2.5);
    EXPECT_EQ(d.object("dict"), (json{{"tv1", 1080}}));
    // Another shape reads as absent, while the key is still there.
    EXPECT_FALSE(d.boolean("text"));
    EXPECT_FALSE(d.string("flag"));
    EXPECT_FALSE(d.integer("real"));
    EXPECT_FALSE(d.integer("huge"));
    EXPECT_FALSE(d.object("int"));
    EXPECT_TRUE(d.contains("text"));
    EXPECT_FALSE(d.contains("missing"));
    EXPECT_FALSE(d.value("missing"));

    EXPECT_TRUE(d.remove("text"));
    Defaults reread(d.file());
    EXPECT_FALSE(reread.contains("text"));
    EXPECT_EQ(reread.integer("int"), 1080);
    EXPECT_EQ(reread.object("dict"), (json{{"tv1", 1080}}));
}

TEST(Defaults, ACorruptFileIsMovedAsideAndTheStoreStartsEmpty) {
    struct Case {
        const char* name;
        // A std::string with an explicit length, because the garbage case starts with a zero byte
        // at which a C string would end.
        std::string content;
    } cases[] = {
        {"truncated", R"({"bitrate": 12, "device": "Liv)"},
        {"garbage", std::string("\x00\xff\x13garbage", 10)},
        {"empty", ""},
        {"not an object", "[1, 2, 3]"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the store opens the file.
        std::ofstream(file, std::ios::binary) << c.content;
        Defaults d(file);
        EXPECT_FALSE(d.contains("bitrate")) << c.name;
        // The damaged file is kept beside, untouched.
        std::vector<std::filesystem::path> aside;
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(test::readText(aside[0]), c.content) << c.name;
        // And the store works again.
        EXPECT_TRUE(d.set("bitrate", 8)) << c.name;
        EXPECT_EQ(Defaults(file).integer("bitrate"), 8) << c.name;
    }

    // Two damaged files in a row: the first one set aside is not replaced by the second.
    test::TempDir dir;
    auto file = dir.path() / "defaults.json";
    std::ofstream(file) << "first";
    Defaults first(file);
    std::ofstream(file) << "second";
    Defaults second(file);
    // Collects contents, not names, so directory order does not matter. Had the second move
    // overwritten the first, only "second" would be left.
    std::set<std::string> kept;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) kept.insert(test::readText(e.path()));
    EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
}

TEST(Defaults, ConcurrentWritersLoseNothing) {
    TempDir dir;
    Defaults d(dir.path() / "defaults.json");
    std::vector<std::thread> threads;
    // Eight threads write 20 keys each, 160 in all and none shared. A save that put an older state
    // over a newer one would leave keys missing in the reread.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) d.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    for (auto& th : threads) th.join();
    Defaults reread(d.file());
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 20; ++i) EXPECT_EQ(reread.integer("k" + std::to_string(t) + "_" + std::to_string(i)), i);
}

TEST(Defaults, StandardStoreCanBePointedAtATestFile) {
    TempDir dir;
    Defaults::useFileForTesting(dir.path() / "d.json");
    Defaults::standard().set("analyticsID", "X");
    EXPECT_EQ(Defaults(dir.path() / "d.json").string("analyticsID"), "X");
    // A text that is not valid UTF-8 is stored with replacement characters instead of failing.
    EXPECT_TRUE(Defaults::standard().set("name", std::string("bad \xff")));
    // nlohmann's dump throws on invalid UTF-8 by default, and the byte 0xff is never valid there.
    // Only the key's presence is checked, not the replacement text.
    EXPECT_TRUE(Defaults(dir.path() / "d.json").string("name").has_value());
}

TEST(Defaults, HostileFilesAreSetAsideWithoutBlockingOrGrowing) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // Expected in the log, which also tells which check refused the file. The oversized file
        // is all brackets and so too deep as well, yet its size must be the reason given.
        const char* why;
        fs::file_type kept;  // what is set aside: the file itself, never what a link points to
    } cases[] = {
        {"a value nested deeper than any setting",
         [](const fs::path& f) {
             // Well-formed and about 200 KB, so only the depth can be the reason to refuse it. The
             // leading bitrate would show up if a partly read file were accepted.
             std::ofstream(f) << "{\"bitrate\":12,\"x\":" << std::string(100000, '[') << std::string(100000, ']') << "}";
         },
         "nested deeper than 64 levels", fs::file_type::regular},
        {"far too large",
         [](const fs::path& f) { std::ofstream(f) << std::string(Defaults::maxFileBytes + 1, '['); },
         "larger than 4194304 bytes", fs::file_type::regular},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file",
         fs::file_type::fifo},
        {"a link to an endless device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
         "not a regular file", fs::file_type::symlink},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file",
         fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path() / "defaults.json";
        c.make(file);
        testing::internal::CaptureStdout();
        // A plain blocking open of the FIFO would hang here because no writer comes, and reading
        // /dev/zero would never end.
        Defaults d(file);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(d.contains("bitrate"));
        std::vector<fs::path> aside;
        for (auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        // symlink_status does not follow links; status would report the device behind the link
        // instead of the link that was moved.
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.kept);
        EXPECT_NE(log.find("could not be read (" + std::string(c.why) + "); kept as " + aside[0].string()),
                  std::string::npos)
            << log;
        // The store works again, and what it writes reads back.
        EXPECT_TRUE(d.set("bitrate", 8));
        EXPECT_EQ(Defaults(file).integer("bitrate"), 8);
    }
}

TEST(Defaults, ADamagedFileThatCannotBeMovedIsNeitherLostNorClaimedMoved) {
    // The name leaves no room for the ".corrupt-…" suffix, so the move fails even for root.
    TempDir dir;
    // The name takes 245 bytes and ".corrupt-" adds 9, which makes 254 and leaves a single byte
    // under the usual limit of 255.
    auto file = dir.path() / (std::string(240, 'd') + ".json");
    std::ofstream(file) << "{damaged";
    testing::internal::CaptureStdout();
    Defaults d(file);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("could not be read (not valid JSON) and could not be moved aside (File name too long); "
                       "starting with empty settings, and changes will not be saved"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("kept as"), std::string::npos);
    // A change is kept for this run only; the damaged file stays as it was.
    EXPECT_FALSE(d.set("mutedOutputDeviceUID", "speakers"));
    EXPECT_EQ(d.string("mutedOutputDeviceUID"), "speakers");
    EXPECT_EQ(test::readText(file), "{damaged");
}

TEST(Defaults, AValueThatWouldOutgrowTheFileIsRefusedAndTheRestKept) {
    TempDir dir;
    Defaults d(dir.path() / "defaults.json");
    ASSERT_TRUE(d.set("bitrate", 12));
    ASSERT_TRUE(d.set("device", "Living Room TV"));
    // The text alone fills the limit, so its quotes and the other keys push the file over. Unlike
    // in the store that cannot save, false here also means that memory keeps the old value.
    EXPECT_FALSE(d.set("device", std::string(Defaults::maxFileBytes, 'n')));
    EXPECT_EQ(d.string("device"), "Living Room TV");
    EXPECT_FALSE(d.set("huge", std::string(Defaults::maxFileBytes, 'n')));
    EXPECT_FALSE(d.contains("huge"));
    // Shows that the refused writes left the file alone too.
    Defaults reread(d.file());
    EXPECT_EQ(reread.integer("bitrate"), 12);
    EXPECT_EQ(reread.string("device"), "Living Room TV");
}
