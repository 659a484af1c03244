/*
 * Checks the per-TV memory of a height limit, which is kept in the settings as one dictionary from
 * TV id to whole number. The tests look both through the memory's own calls and at the stored
 * dictionary, so the storage format is fixed as well as the behaviour. A fresh settings file for
 * each test keeps remembered TVs from carrying over.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/Defaults.h"
#include "Support/TVMirrorMemory.h"

using namespace mira;
using nlohmann::json;

class TVMirrorMemoryTest : public ::testing::Test {
   protected:
    void SetUp() override { Defaults::useFileForTesting(dir.path() / "defaults.json"); }
    test::TempDir dir;
};

TEST_F(TVMirrorMemoryTest, RemembersAndForgetsPerTV) {
    EXPECT_FALSE(TVMirrorMemory::limit("tv-a"));
    TVMirrorMemory::remember(1080, "tv-a");
    TVMirrorMemory::remember(2160, "tv-b");
    EXPECT_EQ(TVMirrorMemory::limit("tv-a"), 1080);
    EXPECT_EQ(TVMirrorMemory::limit("tv-b"), 2160);
    EXPECT_EQ(Defaults::standard().object("tvMirrorMaxHeight"), (json{{"tv-a", 1080}, {"tv-b", 2160}}));

    TVMirrorMemory::forget("tv-a");
    // Forgetting an unknown TV must leave the other entries as they were.
    TVMirrorMemory::forget("never-seen");  // still writes the dictionary back
    EXPECT_FALSE(TVMirrorMemory::limit("tv-a"));
    EXPECT_EQ(Defaults::standard().object("tvMirrorMaxHeight"), (json{{"tv-b", 2160}}));
}

TEST_F(TVMirrorMemoryTest, AStoredValueOfAnotherShapeReadsAsEmptyAndIsReplaced) {
    // One bad entry spoils the whole dictionary: in the third value "tv-a" holds a valid 1080, yet
    // it reads as missing because "tv-b" is a string. Fractions and Booleans do not count as whole
    // numbers either.
    for (json stored : {json("1080"), json::array({1080}), json{{"tv-a", 1080}, {"tv-b", "2160"}},
                        json{{"tv-a", 1080}, {"tv-b", 1080.5}}, json{{"tv-a", true}}}) {
        Defaults::standard().set("tvMirrorMaxHeight", stored);
        EXPECT_FALSE(TVMirrorMemory::limit("tv-a")) << stored.dump();
        // Remembering starts from the empty reading, so nothing of the malformed value survives
        // beside the new entry.
        TVMirrorMemory::remember(720, "tv-c");
        EXPECT_EQ(Defaults::standard().object("tvMirrorMaxHeight"), (json{{"tv-c", 720}})) << stored.dump();
    }
}

TEST_F(TVMirrorMemoryTest, OtherPerTVMemoriesKeepTheirOwnKey) {
    TVIntegerMemory bitRates("tvSmoothBitRate");
    bitRates.set("tv-a", 8000000);
    TVMirrorMemory::remember(1080, "tv-a");
    EXPECT_EQ(bitRates.value("tv-a"), 8000000);
    EXPECT_EQ(bitRates.all().size(), 1u);
    bitRates.remove("tv-a");
    EXPECT_EQ(TVMirrorMemory::limit("tv-a"), 1080);
}
