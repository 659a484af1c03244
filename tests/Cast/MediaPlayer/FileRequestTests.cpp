/*
 * Checks the text side of the file server without a socket: finding the end of a request head,
 * parsing it, choosing the bytes to send and writing the response head. The steps follow one
 * another: headEnd finds the blank line, parse reads the text before it, name checks method and
 * token, and ByteExtent::resolve turns the kept range line and a size into the extent that
 * HttpHead::content describes. The last tests cover the UTF-8, percent-coding and file name rules.
 */
#include <gtest/gtest.h>

#include "Cast/MediaPlayer/FileRequest.h"

namespace mira {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FileRequest, FindsTheBlankLineAlsoWhenItArrivesInPieces) {
    // The result is the offset where the four-byte blank line begins, so the request line's 14
    // characters are the head and the body is left out. The next input has a stray newline between
    // its line ends, which does not count as a blank line.
    EXPECT_EQ(FileRequest::headEnd(bytes("GET / HTTP/1.1\r\n\r\nbody")), 14u);
    EXPECT_EQ(FileRequest::headEnd(bytes("GET / HTTP/1.1\r\n\n\r\n")), std::nullopt);
    EXPECT_EQ(FileRequest::headEnd(bytes("")), std::nullopt);
    // Only matches that end in the newly received bytes are looked for, including one that
    // straddles the old and the new.
    auto b = bytes("GET / HTTP/1.1\r\n\r");
    EXPECT_EQ(FileRequest::headEnd(b, 0), std::nullopt);
    b.push_back('\n');
    // The second argument is the index of the first new byte, here 17. The match at 14 begins
    // three bytes earlier, so a search that started at the new byte would miss it.
    EXPECT_EQ(FileRequest::headEnd(b, b.size() - 1), 14u);
}

TEST(FileRequest, ReadsMethodTargetAndTheFirstRangeLine) {
    // Runs of spaces separate the words as one space would. "Range :" is not taken as the header
    // because of the space before its colon, so the next line wins; its name matches in any case
    // and the line is kept as written.
    auto r = FileRequest::parse("GET  /t/a.mp4   HTTP/1.1\r\nHost: x\r\nRange : bytes=1-2\r\nrAnGe:bytes=3-4\r\nRange: bytes=5-6");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, "/t/a.mp4");
    EXPECT_EQ(r->rangeLine, "rAnGe:bytes=3-4");

    // The request line itself is never taken as a header.
    r = FileRequest::parse("range: /x\r\nHost: y");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rangeLine, std::nullopt);

    // A method and a target are the least that parses, and they must be on the very first line: a
    // leading line end makes the head invalid.
    for (std::string_view head : {"", "GET", "   GET   ", "\r\nGET / HTTP/1.1"}) EXPECT_FALSE(FileRequest::parse(head)) << head;

    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes its own replacement character
    // instead of failing the request.
    r = FileRequest::parse("GET /t/\xff\xfe.mp4 HTTP/1.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->target, "/t/\xEF\xBF\xBD\xEF\xBF\xBD.mp4");
}

TEST(FileRequest, NameAfterTheToken) {
    struct Case {
        std::string method, target;
        std::optional<std::string> name;
    };
    // No name means that the method or the token is wrong; the match is exact, so "get", "/TOK"
    // and "/tokx" all fail. An empty name means that the token was right but nothing usable
    // followed it. Callers must keep the two apart.
    const Case cases[] = {
        {"GET", "/tok/a.mp4", "a.mp4"},
        {"HEAD", "/tok/a.mp4", "a.mp4"},
        {"GET", "/tok/", ""},
        {"GET", "/tok/seg%201.m4s?x=%41", "seg 1.m4s"},
        {"GET", "/tok/a%3Fb", "a"},             // decoded before it is cut
        {"GET", "/tok/bad%2", ""},              // undecodable: the empty name
        {"GET", "/tok/%C3%A9.vtt", "\xC3\xA9.vtt"},
        {"GET", "/tok/%FF.vtt", ""},            // not UTF-8 once decoded
        {"GET", "/tok", std::nullopt},
        {"GET", "/TOK/a", std::nullopt},
        {"GET", "/tokx/a", std::nullopt},
        {"POST", "/tok/a", std::nullopt},
        {"get", "/tok/a", std::nullopt},
    };
    for (const Case& c : cases) {
        FileRequest r{c.method, c.target, std::nullopt};
        EXPECT_EQ(r.name("tok"), c.name) << c.method << " " << c.target;
    }
}

TEST(ByteExtent, ResolvesTheOneByteRangeAndIgnoresAnythingElse) {
    using K = ByteExtent::Kind;
    struct Case {
        std::optional<std::string> line;
        uint64_t size;
        ByteExtent expected;  // kind, first, count
    };
    // A default-built extent stands for a range that has no byte in the file, which is not the
    // same as an ignored range line: that one yields the whole file.
    const ByteExtent none{};
    const ByteExtent all{K::whole, 0, 1000};
    // Malformed lines are ignored, while well-formed ones that miss the file give none. Ends are
    // inclusive, so 10-20 is 11 bytes. Numbers too large for 64 bits count as past the end: as a
    // start they give none, as an end or a suffix length they are clamped. With a size of 2^64-1
    // the last offset is 2^64-2, so a start equal to the size already misses.
    const Case cases[] = {
        {std::nullopt, 1000, all},
        {std::nullopt, 0, {K::whole, 0, 0}},                      // an empty file is sent whole, empty
        {"Range: bytes=0-99", 1000, {K::partial, 0, 100}},
        {"Range: BYTES=0-99", 1000, {K::partial, 0, 100}},        // the unit in any case
        {"Range: items=0-3", 1000, all},                          // another unit: ignored
        {"Range:0-1", 1000, all},                                 // no unit at all
        {"Range: bytes= \t10-20 \t", 1000, {K::partial, 10, 11}},
        {"Range: bytes= 7 - 9", 1000, all},                       // spaces inside the range
        {"Range: bytes=10 - 20", 1000, all},
        {"Range: bytes =0-1", 1000, all},
        {"Range: bytes=-", 1000, all},
        {"Range: bytes=+5-6", 1000, all},
        {"Range: bytes=1-2-3", 1000, all},
        {"Range: bytes=5", 1000, all},
        {"Range: bytes=0-1,5-6", 1000, all},
        {"Range: bytes=0-0", 1, {K::partial, 0, 1}},
        {"Range: bytes=0-", 0, none},
        {"Range: bytes=-1", 0, none},
        {"Range: bytes=-1", 1, {K::partial, 0, 1}},
        {"Range: bytes=-999", 1000, {K::partial, 1, 999}},
        {"Range: bytes=-1000", 1000, {K::partial, 0, 1000}},
        {"Range: bytes=-0", 1000, none},
        {"Range: bytes=50-10", 1000, none},
        {"Range: bytes=99999999999999999999-", 1000, none},
        {"Range: bytes=-99999999999999999999", 1000, {K::partial, 0, 1000}},
        {"Range: bytes=18446744073709551615-18446744073709551615", 18446744073709551615ull, none},
        {"Range: bytes=5-99999999999999999999", 18446744073709551615ull, {K::partial, 5, 18446744073709551610ull}},
    };
    for (const Case& c : cases) {
        ByteExtent got = ByteExtent::resolve(c.line, c.size);
        EXPECT_EQ(got, c.expected) << c.line.value_or("(none)") << " of " << c.size << ": got "
                                   << int(got.kind) << " " << got.first << "+" << got.count;
    }
}

TEST(HttpHead, StatusLinesAndHeaders) {
    EXPECT_EQ(HttpHead::notFound(), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nServer: Miravellon\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(HttpHead::unsatisfiable(1000),
              "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nServer: Miravellon\r\n"
              "Content-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(HttpHead::content({ByteExtent::Kind::partial, 900, 100}, 1000, "video/mp4"),
              "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nServer: Miravellon\r\n"
              "Content-Type: video/mp4\r\nContent-Length: 100\r\nAccept-Ranges: bytes\r\n"
              "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Range: bytes 900-999/1000\r\n\r\n");
    // A size above 32 bits must come through uncut.
    EXPECT_EQ(HttpHead::content({ByteExtent::Kind::whole, 0, 6000000000}, 6000000000, "video/mp4"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Miravellon\r\n"
              "Content-Type: video/mp4\r\nContent-Length: 6000000000\r\nAccept-Ranges: bytes\r\n"
              "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n\r\n");
}

TEST(FileRequestText, UTF8RepairAndPercentCoding) {
    // An invalid sequence gets one replacement for each longest start that could still have become
    // valid. E2 82 is such a start and yields one, but ED cannot be followed by A0, nor F4 by 90,
    // so there every byte is replaced singly.
    const std::pair<std::string, std::string> repairs[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // cut short: one replacement
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
    };
    for (const auto& [in, out] : repairs) EXPECT_EQ(utf8Repaired(in), out);

    EXPECT_EQ(percentDecoded("a%20b%2fc%2F"), "a b/c/");
    // The expected string is built by count because a literal "\0" would convert to an empty
    // string.
    EXPECT_EQ(percentDecoded("%00"), std::string(1, '\0'));
    // The last two are well-formed escapes whose bytes are not valid UTF-8, which is refused
    // rather than repaired.
    for (std::string_view bad : {"%", "%2", "%g0", "%C3", "%C0%AF"}) EXPECT_EQ(percentDecoded(bad), std::nullopt) << bad;

    // The slash stays, as it separates path parts, while ?, # and % are escaped because they would
    // change how the path is read. The é is escaped byte by byte.
    EXPECT_EQ(percentEncodedPath("a b#?%/é~!$&'()*+,;=:@._-"), "a%20b%23%3F%25/%C3%A9~!$&'()*+,;=:@._-");
}

TEST(FileRequestText, FolderNamesThatMayBeServed) {
    for (std::string_view ok : {"index.m3u8", "seg 1.m4s", "a..b", "~x"}) EXPECT_TRUE(isServableFolderName(ok)) << ok;
    // Explicit views let the last name carry its length of 3; built from a plain pointer it would
    // stop at the zero byte and become the acceptable name "a".
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view(".hidden"),
                                 std::string_view("../x"), std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(isServableFolderName(bad)) << bad;
}

}  // namespace
}  // namespace mira
