// Text from outside: JSON bounded in size and nesting, and texts cut for a log line or a person.
#include <gtest/gtest.h>

#include "Platform/Runtime/JsonText.h"
#include "Platform/Runtime/Text.h"

using namespace mira;

namespace {
// Gives valid JSON with exactly `depth` levels: nested(2) is "[[1]]".
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}
}  // namespace

TEST(JsonText, SizeAndNestingAreBounded) {
    // Large enough that the size check passes and the depth check decides. The megabyte of
    // brackets is exactly this long, which is still allowed.
    const size_t big = 1 << 20;
    struct Case {
        const char* name;
        std::string text;
        size_t maxBytes;
        // The object case wraps 64 arrays in one object, which makes 65 levels, so a count of
        // arrays alone would let it through.
        const char* why;  // nullptr: parsed
    } cases[] = {
        {"an ordinary message", R"({"type":"PING","list":[1,{"b":null}]})", 100, nullptr},
        {"nested to the limit", nested(JsonText::kMaxDepth), big, nullptr},
        {"one level deeper", nested(JsonText::kMaxDepth + 1), big, "nested deeper than 64 levels"},
        {"objects count as levels", "{\"a\":" + nested(JsonText::kMaxDepth) + "}", big, "nested deeper than 64 levels"},
        {"a megabyte of brackets", std::string(big, '['), big, "nested deeper than 64 levels"},
        {"brackets inside a text are text", "{\"a\":\"" + std::string(1000, '[') + "\"}", big, nullptr},
        {"longer than allowed", "[1, 2, 3]", 8, "larger than 8 bytes"},
        {"exactly as long as allowed", "[1, 2, 3]", 9, nullptr},
        {"not JSON", "{\"a\":", 100, "not valid JSON"},
        {"nothing", "", 100, "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = JsonText::parse(c.text, c.maxBytes);
        if (!c.why) {
            ASSERT_TRUE(value) << value.error().message();
            // The bounds may refuse a text but must not change the value of one that passes.
            EXPECT_EQ(*value, nlohmann::json::parse(c.text));
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().message(), c.why);
            EXPECT_EQ(value.error().domain, JsonText::kDomain);
        }
    }
    // Valid JSON within both bounds, so only the check for the outer type can refuse it.
    auto notObject = JsonText::parseObject("[1]", 100);
    ASSERT_FALSE(notObject);
    EXPECT_EQ(notObject.error().message(), "not a JSON object");
    auto object = JsonText::parseObject(R"({"a":1})", 100);
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, nlohmann::json({{"a", 1}}));
}

// The ellipsis takes three bytes in UTF-8 and counts towards the limit. With 7 bytes, four remain
// for text: "ab" and one two-byte é. A limit of 2 has no room for the ellipsis, so the text is cut
// without one.
TEST(Text, CutsAtACharacterBoundaryWithAnEllipsis) {
    struct Case {
        const char* name;
        std::string text;
        size_t maxBytes;
        std::string want;
    } cases[] = {
        {"fits", "hello", 5, "hello"},
        {"cut", "hello world", 8, "hello\u2026"},
        {"never half a character", "ab\u00e9\u00e9\u00e9", 7, "ab\u00e9\u2026"},
        {"four-byte characters", "\U0001F600\U0001F600", 7, "\U0001F600\u2026"},
        {"too short for the ellipsis", "abcdef", 2, "ab"},
        {"invalid bytes are cut where they stand", std::string(10, '\x80'), 5, std::string(2, '\x80') + "\u2026"},
    };
    // In the invalid case every byte is a continuation byte, so there is no character start to
    // back up to and the cut keeps 5 - 3 = 2 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::cut(c.text, c.maxBytes), c.want);
        EXPECT_LE(Text::cut(c.text, c.maxBytes).size(), c.maxBytes);
    }
}
