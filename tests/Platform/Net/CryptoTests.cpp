/*
 * Checks SHA-256 against known digests, and random output by its size, form and lack of repeats.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "Platform/Net/Crypto.h"
#include "Support/Util.h"

using namespace mira;

TEST(Crypto, Sha256KnownDigests) {
    EXPECT_EQ(hex(Crypto::sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(Crypto::sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(Crypto::sha256(abc), Crypto::sha256(std::string_view("abc")));
}

TEST(Crypto, RandomBytesAndUuids) {
    EXPECT_TRUE(Crypto::randomBytes(0).empty());
    Bytes a = Crypto::randomBytes(32), b = Crypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 32 random bytes are too unlikely to make this fail by chance.
    EXPECT_NE(a, b);

    // The fixed 4 is the version digit of a random UUID and [89AB] its variant; lower case is
    // rejected.
    std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string u = Crypto::uuid();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // The set drops duplicates, so 100 entries mean 100 different values.
    EXPECT_EQ(seen.size(), 100u);
}
