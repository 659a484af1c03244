/*
 * Gives hand-written JSON from a receiver to the parsing functions and checks what they make of
 * it. The mirror tests pair a reply with an offer from offered() and expect the offer narrowed by
 * the reply, or an empty result when the reply is unusable. The receiver tests expect a lookup
 * result for a status message, or a sentence for the user when the TV refuses. Input and output
 * are plain values, so no test needs a connection, queue or clock, and none depends on another.
 */
#include <gtest/gtest.h>

#include "Cast/Channel/ReceiverReplies.h"
#include "Cast/Mirror/MirrorAnswer.h"

using namespace mira;
using nlohmann::json;

namespace {
// The sender's side of the bargain, and the ceiling for size, frame rate and bitrate. The sound
// flag also shifts the numbering: with sound, stream 0 is the audio and 1 the video; without it
// the video is stream 0.
StreamLimits offered(bool sound, StreamSize size = {1920, 1080}, int64_t fps = 60, int64_t bitrate = 12'000'000) {
    return StreamLimits{sound, size, fps, bitrate};
}
}  // namespace

// The two lists run in parallel: the place of a stream's index in sendIndexes is the place of its
// SSRC in ssrcs. With sound, [1,0] beside [7,8] gives the video 7 and the audio 8. Without sound,
// [3,0] beside [1,2] gives the video 2, and the unknown index 3 does no harm.
TEST(MirrorAnswer, PicksTheReceiverSsrcsByStreamIndex) {
    struct Case {
        bool sound;
        const char* answer;
        uint32_t video;
        // Empty both when the audio was refused and when no sound was offered; audioRefused tells
        // the two apart.
        std::optional<uint32_t> audio;
        // Set when sound was offered but index 0 has no SSRC, either because it is not listed or
        // because its place lies beyond the end of ssrcs. The answer stays usable for video alone.
        bool audioRefused;
    } cases[] = {
        {true, R"({"udpPort":5000,"sendIndexes":[1,0],"ssrcs":[7,8]})", 7, 8u, false},
        {true, R"({"udpPort":5000,"sendIndexes":[0,1],"ssrcs":[7,8]})", 8, 7u, false},
        {true, R"({"udpPort":5000,"sendIndexes":[1],"ssrcs":[9]})", 9, std::nullopt, true},
        {true, R"({"udpPort":5000,"sendIndexes":[1,0],"ssrcs":[9]})", 9, std::nullopt, true},
        {false, R"({"udpPort":65535,"sendIndexes":[0],"ssrcs":[4294967295]})", 4294967295u, std::nullopt, false},
        {false, R"({"udpPort":5000.0,"sendIndexes":[3,0],"ssrcs":[1,2]})", 2, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto a = readMirrorAnswer(json::parse(c.answer), offered(c.sound));
        // Must be an ASSERT, since the checks below dereference the result. It leaves the whole
        // test, so later rows do not run after a failure.
        ASSERT_TRUE(a) << c.answer;
        EXPECT_EQ(a->videoReceiverSsrc, c.video) << c.answer;
        EXPECT_EQ(a->audioReceiverSsrc, c.audio) << c.answer;
        EXPECT_EQ(a->audioRefused, c.audioRefused) << c.answer;
    }
}

// All rows are read against an offer without sound, so the video is index 0 and a lone index 1 is
// not enough. One bad entry spoils a list even if the video's own entry is good, as in [-1,0]. A
// zero width or height rejects the whole answer too.
TEST(MirrorAnswer, UnusableAnswers) {
    const char* cases[] = {
        R"({"sendIndexes":[0],"ssrcs":[1]})",                          // no port
        R"({"udpPort":"5000","sendIndexes":[0],"ssrcs":[1]})",         // port as text
        R"({"udpPort":5000,"ssrcs":[1]})",                             // no indexes
        R"({"udpPort":5000,"sendIndexes":[0]})",                       // no ssrcs
        R"({"udpPort":5000,"sendIndexes":0,"ssrcs":[1]})",             // not a list
        R"({"udpPort":5000,"sendIndexes":[1],"ssrcs":[1]})",           // video index missing
        R"({"udpPort":5000,"sendIndexes":[1,0],"ssrcs":[1]})",         // video index beyond the ssrcs
        R"({"udpPort":70000,"sendIndexes":[0],"ssrcs":[1]})",          // port too large
        R"({"udpPort":-1,"sendIndexes":[0],"ssrcs":[1]})",             // negative port
        R"({"udpPort":0,"sendIndexes":[0],"ssrcs":[1]})",              // port 0
        R"({"udpPort":5000.5,"sendIndexes":[0],"ssrcs":[1]})",         // fractional port
        R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[-1]})",          // negative ssrc
        R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[4294967296]})",  // ssrc beyond 32 bits
        R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[1.5]})",         // fractional ssrc
        R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[1e300]})",       // huge ssrc
        R"({"udpPort":5000,"sendIndexes":[-1,0],"ssrcs":[1,2]})",      // negative index
        R"({"udpPort":5000,"sendIndexes":[0.5,0],"ssrcs":[1,2]})",     // fractional index
        R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[1],
            "constraints":{"video":{"maxDimensions":{"width":0,"height":720}}}})",
        R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[1],"display":{"dimensions":{"width":1920,"height":0}}})",
        R"([1,2])",
    };
    // The rows have to be well-formed JSON, because json::parse throws on a syntax error before
    // the reader is reached. Bad content must give an empty result, not an exception.
    for (const char* c : cases) EXPECT_FALSE(readMirrorAnswer(json::parse(c), offered(false))) << c;
}

TEST(MirrorAnswer, ConstraintsLowerTheStreamButNeverRaiseIt) {
    // Splices one more member into a usable video-only answer. The comma is already in place, so
    // the fragment must not be empty.
    auto answer = [](const char* constraints) {
        return json::parse(std::string(R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[1],)") + constraints + "}");
    };
    // Each limit is below the offer and wins. The frame rate may be a fraction in text: 30000/1001
    // is about 29.97 and comes out as 30, not 29.
    auto a = readMirrorAnswer(answer(R"("constraints":{"video":{"maxBitRate":8000000,
        "maxDimensions":{"width":1280,"height":720,"frameRate":"30000/1001"}}})"), offered(false));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bitrate, 8'000'000);
    EXPECT_EQ(a->size, (StreamSize{1280, 720}));
    EXPECT_EQ(a->fps, 30);
    // A maximum size is a limit on the stream, not a statement about the TV's screen.
    EXPECT_FALSE(a->tvStatedSize);

    // A bitrate of 0 and a frame rate of 0.5 are ignored and the offered values stay. The size
    // keeps its shape: 1728x1080 into 1280x720 scales by the smaller of 0.741 and 0.667, giving
    // 1152x720.
    a = readMirrorAnswer(answer(R"("constraints":{"video":{"maxBitRate":0,
        "maxDimensions":{"width":1280,"height":720,"frameRate":0.5}}})"), offered(false, {1728, 1080}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bitrate, 12'000'000);
    EXPECT_EQ(a->size, (StreamSize{1152, 720}));
    EXPECT_EQ(a->fps, 60);

    // Limits above the offer change nothing, so 30 fps stays 30 although the TV allows 120.
    a = readMirrorAnswer(answer(R"("constraints":{"video":{"maxBitRate":50000000,
        "maxDimensions":{"width":7680,"height":4320,"frameRate":120}}})"), offered(false, {1920, 1080}, 30));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bitrate, 12'000'000);
    EXPECT_EQ(a->size, (StreamSize{1920, 1080}));
    EXPECT_EQ(a->fps, 30);

    // The frame rate caps even without usable maxDimensions sizes.
    a = readMirrorAnswer(answer(R"("constraints":{"video":{"maxDimensions":{"frameRate":24}}})"), offered(false));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->fps, 24);
}

// The display block caps size and frame rate like the constraints do, but also sets tvStatedSize.
TEST(MirrorAnswer, TheTvScreenSizeFitsTheStreamAndStopsTheProbe) {
    auto a = readMirrorAnswer(json::parse(R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[1],
        "display":{"dimensions":{"width":1920,"height":1080,"frameRate":50}}})"), offered(false, {3840, 2160}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, (StreamSize{1920, 1080}));
    EXPECT_TRUE(a->tvStatedSize);
    EXPECT_EQ(a->fps, 50);
    // The first size is the screen's, the second the stream's. They agree here because 3840x2160
    // halves exactly.
    EXPECT_EQ(a->screenFitLog, "The TV's screen is 1920\u00D71080; sending 1920\u00D71080");

    // A screen larger than the offer leaves the stream as it is, so there is nothing to log. The
    // flag is still set: it follows what the TV stated, not whether the size changed.
    a = readMirrorAnswer(json::parse(R"({"udpPort":5000,"sendIndexes":[0],"ssrcs":[1],
        "display":{"dimensions":{"width":3840,"height":2160}}})"), offered(false));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->tvStatedSize);
    EXPECT_EQ(a->screenFitLog, "");
    EXPECT_EQ(a->size, (StreamSize{1920, 1080}));
}

// Keeps "not running" apart from "can't tell". A status object without an application list counts
// as absent, while a list of the wrong type, or one entry that is not an object, makes the whole
// status malformed even if the wanted application comes later in it.
TEST(ReceiverReplies, ReceiverStatusFindsTheMirroringApplication) {
    struct Case {
        const char* payload;
        ReceiverApps::Kind kind;
        // Left empty when the field is missing or not text. A transportId of 7 is dropped, yet the
        // application still counts as present.
        std::optional<std::string> transportId, sessionId;
    } cases[] = {
        {R"({"status":{"applications":[{"appId":"CC1AD845"},{"appId":"0F5096E8","transportId":"t-1","sessionId":"s-1"}]}})",
         ReceiverApps::Kind::present, "t-1", "s-1"},
        {R"({"status":{"applications":[{"appId":"0F5096E8","transportId":7}]}})", ReceiverApps::Kind::present,
         std::nullopt, std::nullopt},
        {R"({"status":{"applications":[]}})", ReceiverApps::Kind::absent, std::nullopt, std::nullopt},
        {R"({"status":{"volume":{"level":1}}})", ReceiverApps::Kind::absent, std::nullopt, std::nullopt},
        {R"({"status":{"applications":[{"appId":"CC1AD845"}]}})", ReceiverApps::Kind::absent, std::nullopt,
         std::nullopt},
        // Malformed statuses say nothing about the application.
        {R"({"type":"RECEIVER_STATUS"})", ReceiverApps::Kind::malformed, std::nullopt, std::nullopt},
        {R"({"status":"busy"})", ReceiverApps::Kind::malformed, std::nullopt, std::nullopt},
        {R"({"status":{"applications":{"appId":"0F5096E8"}}})", ReceiverApps::Kind::malformed, std::nullopt,
         std::nullopt},
        {R"({"status":{"applications":[1,{"appId":"0F5096E8"}]}})", ReceiverApps::Kind::malformed, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = findMirroringApp(json::parse(c.payload));
        EXPECT_EQ(r.kind, c.kind) << c.payload;
        EXPECT_EQ(r.transportId, c.transportId) << c.payload;
        EXPECT_EQ(r.sessionId, c.sessionId) << c.payload;
    }
}

TEST(ReceiverReplies, RefusalReasons) {
    EXPECT_EQ(launchRefusal(json::parse(R"({"reason":"NOT_FOUND"})"), "LAUNCH_ERROR"),
              "This TV can't show a computer screen. You can still play videos on it with Video File mode.");
    EXPECT_EQ(launchRefusal(json::parse(R"({"reason":"NOT_ALLOWED"})"), "INVALID_REQUEST"),
              "This TV can't show a computer screen. You can still play videos on it with Video File mode.");
    EXPECT_EQ(launchRefusal(json::parse(R"({"reason":"CANCELLED"})"), "LAUNCH_ERROR"),
              "The TV couldn't start mirroring (CANCELLED). Try again, or restart the TV.");
    // A reason that is not text is passed over, and the message type given as the second argument
    // is quoted in its place.
    EXPECT_EQ(launchRefusal(json::parse(R"({"reason":5})"), "LAUNCH_ERROR"),
              "The TV couldn't start mirroring (LAUNCH_ERROR). Try again, or restart the TV.");
    std::string text = R"({"type":"ANSWER","result":"error","error":{"description":"busy"}})";
    EXPECT_EQ(answerRejection(json::parse(text), text), "TV rejected the stream: busy");
    text = R"({"type": "ANSWER", "result": "error", "error": {"code": 3}})";
    // Without a description the raw message is quoted exactly as received, spaces included, which
    // is why the function takes the text beside the parsed JSON.
    EXPECT_EQ(answerRejection(json::parse(text), text), "TV rejected the stream: " + text);

    // A TV's own text is quoted only in part: the reason is shown to the user and logged.
    const std::string huge(349'498, 'x');
    text = R"({"type":"ANSWER","result":"error","padding":")" + huge + "\"}";
    std::string reason = answerRejection(json::parse(text), text);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reason.rfind("TV rejected the stream: {\"type\":\"ANSWER\"", 0), 0u) << reason.substr(0, 80);
    EXPECT_LE(reason.size(), std::string("TV rejected the stream: ").size() + kMaxTvTextInMessage);
    // The ellipsis takes three bytes in UTF-8. It counts towards the limit checked above, which is
    // in bytes.
    EXPECT_EQ(reason.substr(reason.size() - 3), "\u2026");
    // The two-byte first letter makes byte and character counts differ, and the limit must still
    // hold in bytes.
    reason = answerRejection(json{{"result", "error"}, {"error", {{"description", "\u00e9" + huge}}}}, "");
    EXPECT_LE(reason.size(), std::string("TV rejected the stream: ").size() + kMaxTvTextInMessage);
    reason = launchRefusal(json{{"reason", huge}}, "LAUNCH_ERROR");
    EXPECT_LT(reason.size(), 300u);
    // Shortening must still leave the beginning of the reason readable.
    EXPECT_NE(reason.find("(xxx"), std::string::npos);
}
