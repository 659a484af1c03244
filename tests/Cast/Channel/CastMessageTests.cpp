/*
 * Pins down the exact bytes of the TV channel's messages and how a byte stream is cut back into
 * them. CastMessage::encode writes a four-byte big-endian length followed by a protobuf record,
 * while CastMessage::decode takes the record alone, so tests that read back an encoded message
 * first cut off four bytes. CastFrameReader sits between the two: it is fed stream pieces of any
 * size and hands out one record at a time. The small helpers build expected bytes from numbers and
 * text.
 */
#include <gtest/gtest.h>

#include "Cast/Channel/CastMessage.h"

namespace mira {
namespace {

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(uint8_t(v));
    return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(CastMessageEncode, PingFromSenderIsTheDocumentedNinetyTwoBytes) {
    Bytes wire = CastMessage::encode("sender-12345", "receiver-0", CastNamespace::heartbeat, R"({"type":"PING"})");
    // The prefix 0x58 counts the 88 bytes after it: 2 for field 1, 14 and 12 for the two ids, 41
    // for the namespace, 2 for field 5 and 17 for the payload. A key byte is the field number
    // times eight plus the wire type, so 0x12 is field 2 with a length.
    Bytes expected = concat({bytes({0x00, 0x00, 0x00, 0x58, 0x08, 0x00, 0x12, 0x0C}), text("sender-12345"),
                             bytes({0x1A, 0x0A}), text("receiver-0"), bytes({0x22, 0x27}),
                             text("urn:x-cast:com.google.cast.tp.heartbeat"), bytes({0x28, 0x00, 0x32, 0x0F}),
                             text(R"({"type":"PING"})")});
    EXPECT_EQ(wire.size(), 92u);
    EXPECT_EQ(wire, expected);
}

TEST(CastMessageEncode, LongPayloadUsesATwoByteLengthAndEmptyTextsKeepTheirTags) {
    std::string payload(300, 'x');
    // A length is a varint, seven bits to a byte with the lowest first. 300 is 0x12C, so the low
    // bits 0x2C with the continuation bit give 0xAC, and 300 >> 7 gives 0x02.
    Bytes wire = CastMessage::encode("", "", "", payload);
    // 4 length bytes, 08 00, three empty texts (tag + 00), 28 00, then 32 AC 02.
    Bytes head = bytes({0x08, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00, 0x28, 0x00, 0x32, 0xAC, 0x02});
    ASSERT_EQ(wire.size(), 4 + head.size() + 300);
    EXPECT_EQ(be32(wire, 0), wire.size() - 4);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), wire.begin() + 4));
    // And it reads back.
    auto m = CastMessage::decode(std::span(wire).subspan(4));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, payload);
}

TEST(CastMessageDecode, RoundTripKeepsEveryText) {
    Bytes wire = CastMessage::encode("sender-1", "web-5", CastNamespace::media, R"({"type":"LOAD","é":"ü"})");
    auto m = CastMessage::decode(std::span(wire).subspan(4));
    ASSERT_TRUE(m);
    // The parentheses around the braces keep the macro from taking the commas inside as argument
    // separators.
    EXPECT_EQ(*m, (CastMessage{"sender-1", "web-5", std::string(CastNamespace::media), R"({"type":"LOAD","é":"ü"})"}));
}

struct DecodeCase {
    const char* name;
    Bytes record;
    std::optional<CastMessage> expected;
};

TEST(CastMessageDecode, ToleratesWhatItCanAndRejectsTheRest) {
    // A record cut off inside a key or a length is rejected, but one cut off inside a skipped
    // value keeps the fields read so far. The wrapping length has ten bytes: its last one adds 2
    // << 63, which is lost in 64 bits and would leave a length of 1, just right for the single
    // byte that follows. Bytes(10, 0x80) needs its round brackets, since braces would make two
    // bytes.
    const DecodeCase cases[] = {
        {"only a version and a payload", bytes({0x08, 0x00, 0x32, 0x02, '{', '}'}), CastMessage{"", "", "", "{}"}},
        {"empty record", {}, CastMessage{}},
        {"wire type 3", bytes({0x12, 0x01, 'a', 0x1B}), std::nullopt},
        {"wire type 4", bytes({0x0C}), std::nullopt},
        {"wire types 6 and 7", bytes({0x0E}), std::nullopt},
        {"length beyond the record", bytes({0x12, 0x05, 'a', 'b'}), std::nullopt},
        {"huge length", bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}), std::nullopt},
        {"length beyond 64 bits wrapping to a small value",
         bytes({0x12, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 'a'}), std::nullopt},
        {"record ends inside a key", bytes({0x12, 0x01, 'a', 0x80}), std::nullopt},
        {"key with 10 continuation bytes", Bytes(10, 0x80), std::nullopt},
        {"record ends inside a length", bytes({0x12, 0x80}), std::nullopt},
        {"ends inside a skipped 64-bit field", bytes({0x12, 0x01, 'a', 0x09, 1, 2, 3}), CastMessage{"a", "", "", ""}},
        {"ends inside a skipped 32-bit field", bytes({0x1A, 0x01, 'd', 0x0D, 1}), CastMessage{"", "d", "", ""}},
        {"varint running to the end", bytes({0x22, 0x01, 'n', 0x08, 0x80, 0x80}), CastMessage{"", "", "n", ""}},
        {"overlong varint value is skipped ten bytes at most",
         concat({bytes({0x08}), Bytes(10, 0x80), bytes({0x12, 0x01, 's'})}), CastMessage{"s", "", "", ""}},
        {"binary payload is ignored", bytes({0x3A, 0x02, 0x00, 0x01}), CastMessage{}},
        {"unknown fields are skipped", bytes({0x42, 0x01, 'z', 0x32, 0x01, 'p'}), CastMessage{"", "", "", "p"}},
        {"a later field replaces an earlier one", bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'}), CastMessage{"b", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CastMessage::decode(c.record), c.expected);
    }
}

TEST(CastMessageDecode, InvalidUtf8BecomesReplacementCharacters) {
    const std::pair<Bytes, std::string> cases[] = {
        {bytes({'a', 0xFF, 'b'}), "a\uFFFDb"},
        {bytes({0xC3}), "\uFFFD"},                         // cut short at the end
        {bytes({0xE2, 0x82, 'x'}), "\uFFFDx"},             // one maximal subpart, one replacement
        {bytes({0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {bytes({0xC0, 0xAF}), "\uFFFD\uFFFD"},             // overlong
        {bytes({0xF0, 0x9F, 0x98, 0x80}), "\U0001F600"},   // valid four-byte sequence stays
    };
    for (const auto& [raw, expected] : cases) {
        // One length byte is enough because each raw text is shorter than 128 bytes; the cast is
        // needed because braces refuse a narrowing size_t.
        Bytes record = concat({bytes({0x32, int(raw.size())}), raw});
        auto m = CastMessage::decode(record);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, expected);
    }
}

TEST(CastMessageJson, OnlyAnObjectCounts) {
    CastMessage pong{"", "", "", R"({"type":"PONG"})"};
    EXPECT_EQ(pong.json(), nlohmann::json({{"type", "PONG"}}));
    // The first four are not objects or are empty, the fifth is malformed, and the last shows that
    // text after a complete object spoils it.
    for (const char* payload : {"[1,2]", "\"text\"", "42", "", "{not json", "{\"a\":\"\xEF\xBF\xBD\"} trailing"})
        EXPECT_FALSE((CastMessage{"", "", "", payload}.json())) << payload;
    // A record's worth of nesting from a hostile TV is refused, not built.
    std::string deep = "{\"a\":" + std::string(CastFrameReader::maxRecordLength - 10, '[');
    EXPECT_FALSE((CastMessage{"", "", "", deep}.json()));
}

// push moves the front of the span it is given past the bytes it used, so it needs a named span.
// What is left over is dropped here, so this suits input that holds at most one event.
CastFrameReader::Event pushAll(CastFrameReader& r, const Bytes& b) {
    std::span<const uint8_t> s(b);
    return r.push(s);
}

TEST(CastFrameReader, LengthBounds) {
    const std::pair<uint32_t, bool> cases[] = {
        {0, false}, {1, true}, {0xFFFFF, true}, {0x100000, false}, {0xFFFFFFFF, false}};
    for (auto [length, ok] : cases) {
        SCOPED_TRACE(length);
        CastFrameReader r;
        Bytes prefix;
        appendBE32(prefix, length);
        EXPECT_EQ(pushAll(r, prefix), ok ? CastFrameReader::Event::needMore : CastFrameReader::Event::badLength);
        if (ok) {
            EXPECT_TRUE(r.inRecord());
            EXPECT_EQ(r.wanted(), length);
        } else {
            EXPECT_EQ(pushAll(r, bytes({1, 2, 3, 4})), CastFrameReader::Event::badLength);  // stays broken
        }
    }
}

TEST(CastFrameReader, SplitsAStreamFedInAnyChunks) {
    Bytes stream = concat({CastMessage::encode("a", "b", "c", "first"), CastMessage::encode("d", "e", "f", "second")});
    // The two records take 24 and 25 bytes. Pieces of 3 end exactly on the border between them,
    // while the fourth piece of 7 carries the last 3 bytes of the first record and the whole
    // prefix of the second.
    for (size_t chunk : {size_t(1), size_t(3), size_t(7), stream.size()}) {
        SCOPED_TRACE(chunk);
        CastFrameReader r;
        std::vector<std::string> payloads;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            std::span<const uint8_t> piece(stream.data() + at, std::min(chunk, stream.size() - at));
            // push stops after a completed record even when bytes remain, so a piece is offered
            // again until it is used up. Without the inner loop the rest of such a piece would be
            // lost.
            while (!piece.empty())
                if (r.push(piece) == CastFrameReader::Event::record) payloads.push_back(CastMessage::decode(r.record())->payload);
        }
        EXPECT_EQ(payloads, (std::vector<std::string>{"first", "second"}));
        EXPECT_FALSE(r.inRecord());
        EXPECT_EQ(r.wanted(), 4u);
    }
}

}  // namespace
}  // namespace mira
