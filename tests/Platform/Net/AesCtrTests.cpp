#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Net/AesCtr.h"

using namespace mira;

namespace {
std::vector<uint8_t> fromHex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}
AesCtr::Block block(const std::string& h) {
    auto v = fromHex(h);
    AesCtr::Block b{};
    std::copy(v.begin(), v.end(), b.begin());
    return b;
}
// The key stream: what encrypting zeros gives.
std::vector<uint8_t> keystream(AesCtr& c, const AesCtr::Block& iv, size_t n) {
    std::vector<uint8_t> z(n, 0);
    c.crypt(iv, z);
    return z;
}
}  // namespace

// NIST SP 800-38A, F.5.1 CTR-AES128.Encrypt (and F.5.2, its inverse).
TEST(AesCtr, KnownAnswerVector) {
    AesCtr c(block("2b7e151628aed2a6abf7158809cf4f3c"));
    auto plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    auto cipher = fromHex(
        "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
        "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    auto iv = block("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    auto data = plain;
    c.crypt(iv, data);
    EXPECT_EQ(data, cipher);
    c.crypt(iv, data);
    EXPECT_EQ(data, plain);

    // Pieces of odd sizes continue one key stream.
    data = plain;
    c.start(iv);
    size_t at = 0;
    for (size_t piece : {1, 15, 17, 3, 28}) {
        c.apply(data.data() + at, data.data() + at, piece);
        at += piece;
    }
    EXPECT_EQ(data, cipher);
}

// The counter is one 128-bit number: the block after IV is the key stream started at IV + 1,
// with the carry running through all 16 bytes.
TEST(AesCtr, CounterCarriesAcrossAll128Bits) {
    AesCtr c(block("000102030405060708090a0b0c0d0e0f"));
    struct Case {
        const char* iv;
        const char* next;
    } cases[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000001"},
        {"000000000000000000000000ffffffff", "00000000000000000000000100000000"},
        {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
        {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
    };
    for (const Case& k : cases) {
        auto two = keystream(c, block(k.iv), 32);
        auto next = keystream(c, block(k.next), 16);
        EXPECT_EQ(std::vector<uint8_t>(two.begin() + 16, two.end()), next) << k.iv;
    }
}
