/*
 * Checks the small helpers for big-endian bytes and hex, for reading frame rates from JSON, and
 * for turning media time into NTP and RTP timestamps. The expected values are worked out by hand
 * at the edges: unaligned reads, malformed rates, a decimal-comma locale, rounding halves and
 * 32-bit wrap.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Kit/CommaLocale.h"
#include "Support/Util.h"

using namespace mira;

TEST(ByteHelpers, AppendReadAndHex) {
    Bytes b;
    appendBE32(b, 0x01020304);
    appendBE16(b, 0xABCD);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 0xAB, 0xCD}));
    EXPECT_EQ(be32(b, 0), 0x01020304u);
    // An offset need not be a multiple of four: this read takes the last two bytes of the first
    // number and both of the second.
    EXPECT_EQ(be32(b, 2), 0x0304ABCDu);
    EXPECT_EQ(hex(Bytes{0x00, 0x0A, 0xFF}), "000aff");
    EXPECT_EQ(hex(Bytes{}), "");
}

TEST(ParseRate, NumbersAndFractions) {
    using nlohmann::json;
    // A part that is not a number is dropped, so "abc/30" and "/25" leave a single number, which
    // is the rate. Division by zero, three parts or trailing letters give no value.
    struct Case {
        json value;
        std::optional<double> expected;
    } cases[] = {
        {25, 25.0},          {-3.5, -3.5},       {0, 0.0},
        {"60", 60.0},        {"/25", 25.0},      {"abc/30", 30.0},
        {"30/0", {}},        {"1/2/3", {}},      {"", {}},
        {"60fps", {}},       {true, {}},         {json::array({30}), {}},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        auto r = parseRate(&c.value);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.value.dump();
        if (r) {
            EXPECT_DOUBLE_EQ(*r, *c.expected) << c.value.dump();
        }
    }
    json ntsc = "30000/1001";
    EXPECT_NEAR(*parseRate(&ntsc), 29.97002997, 1e-8);
    // A null pointer gives no rate, just as a JSON null does.
    EXPECT_FALSE(parseRate(nullptr));
}

TEST(ParseRate, DecimalRatesUnderADecimalCommaLocale) {
    test::CommaLocale german;
    ASSERT_TRUE(german.active());
    for (const char* text : {"29.97", "59.94/1"}) {
        nlohmann::json rate = text;
        ASSERT_TRUE(parseRate(&rate)) << text;
        // "59.94/1" is twice 29.97, hence the factor chosen by the first character.
        EXPECT_NEAR(*parseRate(&rate), 29.97 * (text[0] == '5' ? 2 : 1), 1e-9) << text;
    }
    nlohmann::json comma = "29,97";
    EXPECT_FALSE(parseRate(&comma));
}

TEST(MediaClock, NtpSplitsSecondsAndFraction) {
    MediaClock c{100.0, 3'000'000'000.25, 0};
    uint64_t at = c.ntp(100.0);
    // The upper half holds whole seconds, 3,000,000,000 = 0xB2D05E00. The lower half holds the
    // fraction in units of 2^-32, so 0.25 becomes 0x40000000.
    EXPECT_EQ(at >> 32, 0xB2D05E00u);
    EXPECT_EQ(at & 0xFFFFFFFFu, 0x40000000u);
    EXPECT_EQ(c.ntp(100.5) - at, uint64_t(1) << 31);
}

TEST(MediaClock, RtpTimeRoundsAndWraps) {
    MediaClock c{10.0, 3'900'000'000.0, 4294967000u};
    EXPECT_EQ(c.rtp(10.0, 90000), 4294967000u);
    // 4294967000 + 90000 passes 2^32 and comes out as 89704.
    EXPECT_EQ(c.rtp(11.0, 90000), uint32_t(4294967000u + 90000u));  // wraps
    EXPECT_EQ(c.rtp(10.0 + 0.5 / 48000, 48000), 4294967001u);         // half rounds away from zero
    // Before the stream's start the difference is negative and wraps below the base.
    EXPECT_EQ(c.rtp(9.0, 90000), 4294967000u - 90000u);
    MediaClock zero{10.0, 3'900'000'000.0, 0};
    // Half a second early at 90000 ticks a second is -45000, which wraps to 4294922296.
    EXPECT_EQ(zero.rtp(9.5, 90000), uint32_t(-45000));
    EXPECT_EQ(zero.rtp(10.0 - 0.5 / 48000, 48000), uint32_t(-1));  // negative halves round away from zero too
}
