/*
 * Checks the parts of mirroring setup that turn values into other values: stream sizes, the JSON
 * messages sent to the TV, settings read from environment text, and number parsing. Messages are
 * compared as parsed JSON, so key order and spacing don't matter, while a missing or extra key
 * fails the test. The offer tests share one filled-in stream description from sampleStreams and
 * change single fields of it. The environment readers are handed their text directly; one test
 * instead sets real variables, to show when settings pick them up.
 */
#include <gtest/gtest.h>

#include "Cast/Channel/NumberReaders.h"
#include "Cast/Mirror/MirrorEnvironment.h"
#include "Cast/Mirror/MirrorOffer.h"
#include "Kit/Environment.h"

using namespace mira;
using nlohmann::json;

// The height limit also limits the width, to 16:9 of that height. At 1080 with 3440:1440 the full
// height would need a width of 2580, so the width stops at 1920 and the height becomes 1920 /
// 2.389 = 803.7, rounded to the even 804.
TEST(MirrorStreamSize, FitsTheSourceShapeIntoTheHeight) {
    struct Case {
        int64_t maxHeight;
        double aspect;
        StreamSize expected;
    } cases[] = {
        {1080, 16.0 / 9.0, {1920, 1080}},
        {1080, 16.0 / 10.0, {1728, 1080}},
        {1080, 3440.0 / 1440.0, {1920, 804}},
        {2160, 16.0 / 9.0, {3840, 2160}},
        {1080, 4.0 / 3.0, {1440, 1080}},
        {3, 16.0 / 9.0, {6, 4}},  // even rounding, halves away from zero: 5.33→6, 3→4
        {1, 100.0, {2, 2}},       // never below 2
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitStreamToAspect(c.maxHeight, c.aspect), c.expected) << c.maxHeight << " " << c.aspect;
}

// The smaller of the two scales applies to both sides, and a scale above 1 isn't used. For
// 1728x1080 in 1280x720 the height decides: 720 / 1080 gives 1152x720. In the last case 1920 * 600
// / 804 = 1432.8, whose nearest even number is 1432.
TEST(MirrorStreamSize, FitIntoABoxKeepsTheShapeAndNeverGrows) {
    EXPECT_EQ(fitStreamInto({1920, 1080}, 1280, 720), (StreamSize{1280, 720}));
    EXPECT_EQ(fitStreamInto({1728, 1080}, 1280, 720), (StreamSize{1152, 720}));
    EXPECT_EQ(fitStreamInto({3840, 2160}, 1920, 1080), (StreamSize{1920, 1080}));
    EXPECT_EQ(fitStreamInto({1920, 1080}, 4000, 4000), (StreamSize{1920, 1080}));
    EXPECT_EQ(fitStreamInto({1920, 804}, 1920, 600), (StreamSize{1432, 600}));
}

TEST(MirrorMessages, LaunchStopAndCapabilities) {
    EXPECT_EQ(MirrorMessage::launch(2), json::parse(R"({"type":"LAUNCH","appId":"0F5096E8","requestId":2})"));
    EXPECT_EQ(MirrorMessage::stop("abc", 3), json::parse(R"({"type":"STOP","sessionId":"abc","requestId":3})"));
    EXPECT_EQ(MirrorMessage::getCapabilities(1001), json::parse(R"({"type":"GET_CAPABILITIES","seqNum":1001})"));
    // The comparisons above can't show this, because the JSON library treats 2 and 2.0 as equal.
    EXPECT_TRUE(MirrorMessage::launch(2)["requestId"].is_number_integer());
}

namespace {
OfferStreams sampleStreams(bool sound) {
    OfferStreams s;
    s.sound = sound;
    s.delayMs = 200;
    s.ssrc = 4000000000u;  // beyond int32: must still be an unsigned integer on the wire
    for (int i = 0; i < 16; ++i) {
        // Each key and mask gets its own run of bytes, so exchanging a key with its mask, or audio
        // with video, changes the hex text in the offer.
        s.aesKey[i] = uint8_t(i);
        s.ivMask[i] = uint8_t(0xF0 + i);
        s.audioKey[i] = uint8_t(0xA0 + i);
        s.audioIvMask[i] = uint8_t(0x10 * (i % 16));
    }
    s.fps = 30;
    s.bitrate = 8'000'000;
    s.size = {1728, 1080};
    s.audioSsrc = 1234;
    s.aac = true;
    s.audioBitrate = 128000;
    return s;
}
}  // namespace

TEST(MirrorMessages, OfferWithSoundHasBothStreamsExactly) {
    json offer = MirrorMessage::offer(4321, sampleStreams(true));
    // Audio comes first at index 0 and both streams carry the same target delay. The frame rate is
    // written as a fraction over 1000, so 30 becomes "30000/1000".
    json expected = json::parse(R"({
      "type": "OFFER", "seqNum": 4321,
      "offer": {
        "castMode": "mirroring", "receiverGetStatus": true,
        "supportedStreams": [
          {"index": 0, "type": "audio_source", "codecName": "aac", "codecParameter": "", "rtpProfile": "cast",
           "rtpPayloadType": 127, "ssrc": 1234, "targetDelay": 200,
           "aesKey": "a0d2eebaa5bcf54bff675019b79e54f3", "aesIvMask": "007d002f06f95b990ba79cfc4ec8d4e8",
           "timeBase": "1/48000", "channels": 2, "bitRate": 128000, "receiverRtcpEventLog": true,
           "rtpExtensions": ["adaptive_playout_delay"]},
          {"index": 1, "type": "video_source", "codecName": "h264", "codecParameter": "", "rtpProfile": "cast",
           "rtpPayloadType": 96, "ssrc": 4000000000, "targetDelay": 200,
           "aesKey": "009e604a6e419cd6a010ed980eea3d8a", "aesIvMask": "f0fbc4e6cc98292e97520c3d294b5ac9",
           "timeBase": "1/90000", "receiverRtcpEventLog": true, "channels": 1, "maxFrameRate": "30000/1000",
           "maxBitRate": 8000000, "resolutions": [{"width": 1728, "height": 1080}], "profile": "", "level": "",
           "protection": "", "errorRecoveryMode": "castv2", "rtpExtensions": ["adaptive_playout_delay"]}
        ]
      }})");
    EXPECT_EQ(offer, expected) << offer.dump(2);
    const json& streams = offer["offer"]["supportedStreams"];
    // The key counts are pinned apart from the text above, so a key added to both the builder and
    // the expected JSON still has to be acknowledged here.
    EXPECT_EQ(streams[0].size(), 15u);
    EXPECT_EQ(streams[1].size(), 21u);
    // Integers stay integers on the wire, never floating point.
    for (const char* key : {"index", "rtpPayloadType", "ssrc", "targetDelay", "channels", "maxBitRate"})
        EXPECT_TRUE(streams[1][key].is_number_integer()) << key;
    for (const char* key : {"index", "ssrc", "bitRate", "channels"}) EXPECT_TRUE(streams[0][key].is_number_integer());
    EXPECT_TRUE(offer["seqNum"].is_number_integer());
}

TEST(MirrorMessages, OfferWithoutSoundIsVideoOnlyAtIndexZero) {
    OfferStreams s = sampleStreams(false);
    s.fps = 60;
    s.aac = false;
    // offerBody gives the inner "offer" object, without the type and sequence number that offer()
    // puts around it.
    json streams = MirrorMessage::offerBody(s)["supportedStreams"];
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["index"], 0);
    EXPECT_EQ(streams[0]["type"], "video_source");
    EXPECT_EQ(streams[0]["maxFrameRate"], "60000/1000");
    // With sound back on, audio takes index 0 again, and with aac still false its codec is opus.
    s.sound = true;
    EXPECT_EQ(MirrorMessage::offerBody(s)["supportedStreams"][0]["codecName"], "opus");
}

TEST(MirrorEnvironment, AudioSettingsFromTheEnvironment) {
    struct Case {
        const char* value;
        int64_t ms;
    } frames[] = {{nullptr, 10}, {"", 10}, {"+20", 20}, {"20ms", 10}, {"-5", 10},
                  {"0", 10},     {"40", 40}, {"7", 10},  {" 20", 10}, {"60", 60}};
    // The whole text must be a number, and one of the accepted lengths; otherwise the result is
    // the default 10. So "20ms" and " 20" fail as text, while 7 parses but isn't an accepted
    // length.
    for (const auto& c : frames) EXPECT_EQ(MirrorEnvironment::audioFrameMs(c.value), c.ms) << (c.value ? c.value : "unset");
    EXPECT_TRUE(MirrorEnvironment::aacCodec("aac"));
    EXPECT_FALSE(MirrorEnvironment::aacCodec("AAC"));
    EXPECT_FALSE(MirrorEnvironment::aacCodec(nullptr));
    // Being set is what counts here: an empty value turns ADTS on, and only an unset variable,
    // passed as null, leaves it off.
    EXPECT_TRUE(MirrorEnvironment::adts(""));
    EXPECT_FALSE(MirrorEnvironment::adts(nullptr));
}

// Making settings reads nothing; the owner applies the environment when it chooses to.
TEST(MirrorEnvironment, SettingsTakeTheEnvironmentOnlyWhenApplied) {
    // Set before the settings are constructed, so the defaults checked next prove that
    // construction ignores the variables.
    test::ScopedEnvironment env{{"MIRAVELLON_OPUS_MS", "20"}, {"MIRAVELLON_AUDIO_CODEC", "aac"},
                                {"MIRAVELLON_AAC_ADTS", ""}};
    MirrorSettings settings;
    EXPECT_EQ(settings.audioFrameMs, 10);
    EXPECT_EQ(settings.audioCodec, AudioEncoder::Codec::opus);
    EXPECT_FALSE(settings.audioADTS);
    MirrorEnvironment::applyTo(settings);
    EXPECT_EQ(settings.audioFrameMs, 20);
    EXPECT_EQ(settings.audioCodec, AudioEncoder::Codec::aac);
    EXPECT_TRUE(settings.audioADTS);
}

TEST(NumberReaders, WholeAndDecimalNumbers) {
    EXPECT_EQ(wholeNumber("+20"), 20);
    EXPECT_EQ(wholeNumber("-7"), -7);
    EXPECT_EQ(wholeNumber("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(wholeNumber("-9223372036854775808"), INT64_MIN);
    // The entire text must be consumed and fit in 64 signed bits. 9223372036854775808 is one more
    // than INT64_MAX, and exponents are refused here although decimalNumber takes them.
    for (const char* bad : {"", "+", "-", "9223372036854775808", "1.0", "12a", " 1", "1e3", "0x10"})
        EXPECT_FALSE(wholeNumber(bad)) << bad;
    EXPECT_EQ(decimalNumber("8.5"), 8.5);
    EXPECT_EQ(decimalNumber("1e1"), 10.0);
    EXPECT_FALSE(decimalNumber("x"));
    EXPECT_FALSE(decimalNumber("8.5x"));
    EXPECT_FALSE(decimalNumber(""));
    // A floating-point JSON number is accepted if it has no fraction and fits, so 5.0 reads as 5.
    // UINT64_MAX is whole but too large for int64_t, and a string isn't converted even when it
    // holds digits.
    EXPECT_EQ(jsonWholeNumber(json(5.0)), 5);
    EXPECT_FALSE(jsonWholeNumber(json(5.5)));
    EXPECT_FALSE(jsonWholeNumber(json(1e30)));
    EXPECT_FALSE(jsonWholeNumber(json(UINT64_MAX)));
    EXPECT_FALSE(jsonWholeNumber(json("5")));
}
