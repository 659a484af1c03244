// What ffprobe's JSON says about a file, and the rules for playing it on the TV as it is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Kit/ChildProcess.h"
#include "Media/MediaProbe.h"

using namespace mira;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Builds a video stream the way ffprobe prints one. The 1920 by 1080 defaults are what the
// odd-field cases expect back when they leave the size alone.
json video(const std::string& codec, int width = 1920, int height = 1080) {
    return {{"codec_type", "video"}, {"codec_name", codec}, {"width", width}, {"height", height}};
}
// Builds a sound stream. Its default of 2 channels is also what the parser falls back to, so a
// test of that fallback has to replace the count with something unusable or leave it out.
json audio(const std::string& codec, int channels = 2) {
    return {{"codec_type", "audio"}, {"codec_name", codec}, {"channels", channels}};
}
json subtitle(const std::string& codec, json tags = json::object()) {
    return {{"codec_type", "subtitle"}, {"codec_name", codec}, {"tags", std::move(tags)}};
}
// The integer 1 in attached_pic is what makes this stream a cover. Its codec and size are those of
// an ordinary video stream, so a parser that ignored the mark would report a video 600 wide.
json coverArt() {
    json s = video("mjpeg", 600, 600);
    s["disposition"] = {{"default", 0}, {"attached_pic", 1}};
    return s;
}
// Wraps the streams in a whole ffprobe document. The extra keys are merged after format_name, so a
// case can add a duration or bit rate, and would replace the name if it gave one.
json file(const std::string& format, json streams, json formatExtra = json::object()) {
    json f = {{"format_name", format}};
    f.update(formatExtra);
    return {{"streams", std::move(streams)}, {"format", f}};
}
// Turns the object into text first, so each case goes through the same parsing as real ffprobe
// output. If parsing fails, the failure is recorded with the document and an empty probe is
// returned, so the caller can go on without reading an empty optional.
MediaProbe read(const json& j) {
    auto p = MediaProbe::fromJson(j.dump());
    EXPECT_TRUE(p) << j.dump();
    return p.value_or(MediaProbe{});
}

}  // namespace

// Checks the reason text together with the yes or no answer. The order of the reasons matters: an
// unsupported video codec is named first, then the chosen track's codec, then the container.
TEST(MediaProbe, DirectPlayAndTheReasonWhenNot) {
    struct Case {
        const char* what;
        json file;
        // Zero-based position among the audio streams, not among all streams. It may lie past the
        // end, as the 5 in a file with one track does.
        int audioTrack;
        std::optional<std::string> reason;  // none: plays directly
    };
    // The chosen track counts, not the whole list: with AAC at 0 and TrueHD at 1, choosing 0 plays
    // directly. A supported codec at a position other than 0 still needs conversion, with "the
    // selected audio track" as the reason, but DTS at 1 gives "DTS sound", because the codec is
    // the more telling answer.
    const Case cases[] = {
        {"mp3 with cover art", file("mp3", {audio("mp3"), coverArt()}), 0, std::nullopt},
        {"mp4 with H.264 and AAC", file("mov,mp4,m4a,3gp,3g2,mj2", {video("h264"), audio("aac")}), 0, std::nullopt},
        {"WebM with VP9 and Opus", file("matroska,webm", {video("vp9"), audio("opus")}), 0, std::nullopt},
        {"no audio at all", file("matroska,webm", {video("hevc")}), 0, std::nullopt},
        {"Matroska with AC-3", file("matroska,webm", {video("h264"), audio("ac3", 6)}), 0, "Dolby Digital sound"},
        {"second audio track chosen", file("mov,mp4", {video("h264"), audio("aac"), audio("aac")}), 1,
         "the selected audio track"},
        {"second track unsupported", file("matroska,webm", {video("h264"), audio("aac"), audio("dts")}), 1,
         "DTS sound"},
        {"first track fine, second not, first chosen",
         file("matroska,webm", {video("h264"), audio("aac"), audio("truehd")}), 0, std::nullopt},
        {"track beyond the list", file("mov,mp4", {video("h264"), audio("aac")}), 5, "the selected audio track"},
        {"AVI with supported codecs", file("avi", {video("h264"), audio("mp3")}), 0, "this file format"},
        {"no container name", file("", {audio("mp3")}), 0, "this file format"},
        {"video before sound before format", file("avi", {video("mpeg4"), audio("ac3")}), 0,
         "MPEG-4 (DivX/Xvid) video"},
        {"unknown codecs are upper-cased", file("wav", {audio("pcm_s16le")}), 0, "PCM_S16LE sound"},
        {"cover art's codec is not looked at", file("flac", {coverArt(), audio("flac")}), 0, "FLAC sound"},
    };
    for (const auto& c : cases) {
        auto p = read(c.file);
        EXPECT_EQ(p.conversionReason(c.audioTrack), c.reason) << c.what;
        // Ties the two methods together: a file plays directly exactly when there is no reason to
        // convert it.
        EXPECT_EQ(p.playsDirectly(c.audioTrack), !c.reason) << c.what;
    }
}

// The cover stands before the sound here, so taking the first video stream without looking at its
// disposition would fail. Duration and bit rate are given as texts, which is how ffprobe prints
// them in the format object.
TEST(MediaProbe, CoverArtIsNotTheVideo) {
    auto p = read(file("mp3", {coverArt(), audio("mp3")}, {{"duration", "215.5"}, {"bit_rate", "320000"}}));
    EXPECT_EQ(p.videoCodec, std::nullopt);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.resolutionName(), "");
    EXPECT_EQ(p.container, "mp3");
    EXPECT_DOUBLE_EQ(p.duration, 215.5);
    EXPECT_EQ(p.bitRate, 320000);

    // A real video after the cover is the video; only an integer 1 marks a picture.
    json later = video("h264", 1280, 720);
    // The mark is the text "1" here, so this stream counts as a real video although it carries an
    // attached_pic key.
    json stringMark = video("hevc", 640, 360);
    stringMark["disposition"] = {{"attached_pic", "1"}};
    EXPECT_EQ(read(file("matroska", {coverArt(), later})).width, 1280);
    // Both streams are real videos, and the first one wins: hevc at 640 wide, not the h264 that
    // follows.
    EXPECT_EQ(read(file("matroska", {stringMark, later})).videoCodec, "hevc");
}

// A track's id counts audio streams alone. The subtitle between the first and second sound streams
// takes no number, so the ids run 0, 1, 2.
TEST(MediaProbe, AudioTracksInFileOrder) {
    json first = audio("eac3", 6), second = audio("aac");
    first["tags"] = {{"language", "eng"}, {"title", "Main"}};
    second["tags"] = {{"language", 7}};  // mistyped: absent
    // With neither codec nor channel count, the stream still becomes a track, as "?" with 2
    // channels. Dropping it would shift the ids of the tracks after it.
    json third = {{"codec_type", "audio"}};
    auto p = read(file("matroska", {video("h264"), first, subtitle("subrip"), second, third}));
    // The size is asserted rather than expected, because the lines below index the list and must
    // not run if it is shorter.
    ASSERT_EQ(p.audioTracks.size(), 3u);
    EXPECT_EQ(p.audioTracks[0], (MediaProbe::AudioTrack{0, "eac3", 6, "eng", "Main"}));
    EXPECT_EQ(p.audioTracks[1], (MediaProbe::AudioTrack{1, "aac", 2, std::nullopt, std::nullopt}));
    EXPECT_EQ(p.audioTracks[2], (MediaProbe::AudioTrack{2, "?", 2, std::nullopt, std::nullopt}));
}

// A subtitle's name is the language followed by whatever the title adds to it. Without a known
// language, "Track" and a number counted from 1 take its place.
TEST(MediaProbe, SubtitleNames) {
    struct Case {
        json tags;
        std::string name;
        // The two-letter code where one exists. An unknown code such as zzz is kept as it is,
        // while und and a missing tag both give none.
        std::optional<std::string> language;
    };
    // From "[SRT] English" the format tag and the repeated language both drop out, leaving
    // "English". "French [SDH]" loses the language and the brackets but keeps SDH, which says
    // something new. Repeats are removed in any letter case and more than once, and a title equal
    // to the fallback name is not added to it.
    const Case cases[] = {
        {{{"language", "eng"}, {"title", "[SRT] English"}}, "English", "en"},
        {{{"language", "ger"}, {"title", "Forced"}}, "German · Forced", "de"},
        {{{"language", "fre"}, {"title", "French [SDH]"}}, "French · SDH", "fr"},
        {{{"language", "eng"}, {"title", "ENGLISH"}}, "English", "en"},
        {{{"language", "dut"}, {"title", "\t[SRT] \t"}}, "Dutch", "nl"},
        {{{"language", "chi"}, {"title", "Chinese Chinese"}}, "Chinese", "zh"},
        {{{"language", "zzz"}}, "ZZZ", "zzz"},
        {{{"language", "und"}, {"title", "Commentary"}}, "Track 1 · Commentary", std::nullopt},
        {json::object(), "Track 1", std::nullopt},
        {{{"title", "Track 1"}}, "Track 1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = read(file("matroska", {subtitle("subrip", c.tags)}));
        ASSERT_EQ(p.subtitles.size(), 1u) << c.tags.dump();
        EXPECT_EQ(p.subtitles[0].name, c.name) << c.tags.dump();
        EXPECT_EQ(p.subtitles[0].language, c.language) << c.tags.dump();
    }
}

// Picture formats are left out of the list but still use up an ordinal. The five subtitle streams
// are numbered 0 to 4 in file order, and only subrip at 1 and ass at 3 are text.
TEST(MediaProbe, PictureSubtitlesCountButAreNotTracks) {
    json unnamed = {{"codec_type", "subtitle"}};  // no codec: not text
    auto p = read(file("matroska", {video("h264"), subtitle("hdmv_pgs_subtitle"), audio("aac"),
                                    subtitle("subrip", {{"language", "eng"}}), subtitle("dvd_subtitle"),
                                    subtitle("ass"), unnamed}));
    ASSERT_EQ(p.subtitles.size(), 2u);
    EXPECT_EQ(p.subtitles[0], (SubtitleTrack{"s1", "English", "en", SubtitleTrack::Source::embedded(1)}));
    // The ordinal 3 shows up three ways: as the id s3, as the embedded source 3, and counted from
    // 1 in the name "Track 4". Renumbering the text tracks among themselves would make the source
    // point at another stream.
    EXPECT_EQ(p.subtitles[1], (SubtitleTrack{"s3", "Track 4", std::nullopt, SubtitleTrack::Source::embedded(3)}));
    // The three are the PGS stream, the DVD stream and the one with no codec name.
    EXPECT_EQ(p.pictureSubtitles, 3);
}

// A field of the wrong type or out of range never fails the whole probe. It falls back alone: to 0
// for duration, bit rate, width and height, and to 2 for channels.
TEST(MediaProbe, OddFieldsTakeTheirDefaults) {
    struct Case {
        const char* what;
        json format;      // merged into the format object
        json videoExtra;  // merged into the video stream
        json audioExtra;  // merged into the audio stream
        double duration;
        long long bitRate;
        int width, height, channels;
    };
    // Merging an empty object changes nothing, so these cases keep the helpers' 1920 by 1080 and 2
    // channels.
    const json none = json::object();
    // Duration and bit rate must be texts that are numbers to the last character, so both "12s"
    // and "12 " give 0. Sizes and channels must be JSON numbers with a whole value: 1280.0 is
    // taken, while 1280.5, "1920" and true are not. In the huge case 1e999 is beyond a double and
    // the twenty-digit bit rate beyond 64 bits, and each must become 0 rather than wrap or turn
    // infinite.
    const Case cases[] = {
        {"plain", {{"duration", "90.25"}, {"bit_rate", "8000000"}}, none, none, 90.25, 8000000, 1920, 1080, 2},
        {"not a number", {{"duration", "N/A"}, {"bit_rate", "N/A"}}, none, none, 0, 0, 1920, 1080, 2},
        {"numbers where texts belong", {{"duration", 90.25}, {"bit_rate", 8000000}}, none, none, 0, 0, 1920, 1080, 2},
        {"trailing junk", {{"duration", "12s"}, {"bit_rate", "12 "}}, none, none, 0, 0, 1920, 1080, 2},
        {"not finite", {{"duration", "nan"}}, none, none, 0, 0, 1920, 1080, 2},
        {"infinite", {{"duration", "inf"}}, none, none, 0, 0, 1920, 1080, 2},
        {"negative", {{"duration", "-3"}}, none, none, 0, 0, 1920, 1080, 2},
        {"huge", {{"duration", "1e999"}, {"bit_rate", "99999999999999999999"}},
         {{"width", 4294967296LL}, {"height", 1e300}}, {{"channels", -1e300}}, 0, 0, 0, 0, 2},
        {"texts where numbers belong", none, {{"width", "1920"}, {"height", nullptr}}, {{"channels", "6"}}, 0, 0, 0, 0, 2},
        {"whole floats are numbers", none, {{"width", 1280.0}}, {{"channels", 6.0}}, 0, 0, 1280, 1080, 6},
        {"fractions are not", none, {{"width", 1280.5}}, {{"channels", true}}, 0, 0, 0, 1080, 2},
    };
    for (const auto& c : cases) {
        json v = video("h264"), a = audio("aac");
        // The extra keys overwrite the helper's values, so a bad width replaces the good 1920
        // instead of standing beside it.
        v.update(c.videoExtra);
        a.update(c.audioExtra);
        auto p = read(file("matroska", {v, a}, c.format));
        EXPECT_EQ(p.duration, c.duration) << c.what;
        EXPECT_EQ(p.bitRate, c.bitRate) << c.what;
        EXPECT_EQ(p.width, c.width) << c.what;
        EXPECT_EQ(p.height, c.height) << c.what;
        // The checked at() throws if the track is missing, which fails the test instead of reading
        // past the list.
        EXPECT_EQ(p.audioTracks.at(0).channels, c.channels) << c.what;
    }
}

// Draws the line between no result and an empty one. Text that is not exactly one JSON object
// gives nothing, while an object with unusable contents gives a probe with its defaults.
TEST(MediaProbe, OddDocuments) {
    // The last text holds two valid objects. Parsing must reach the end of the input, so what
    // follows the first one makes it fail.
    for (const char* bad : {"", "[]", "null", "\"text\"", "{", "{\"streams\": [}", "{} {}"})
        EXPECT_FALSE(MediaProbe::fromJson(bad)) << bad;

    // An object of any other shape is a file we know nothing about.
    for (const char* odd : {"{}", R"({"streams": {}, "format": []})", R"({"streams": "x", "format": 3})",
                            R"({"streams": [1, "a", null, [], {"codec_type": 5}], "format": {"format_name": 1}})"}) {
        auto p = MediaProbe::fromJson(odd);
        ASSERT_TRUE(p) << odd;
        EXPECT_EQ(p->container, "") << odd;
        EXPECT_FALSE(p->videoCodec) << odd;
        EXPECT_TRUE(p->audioTracks.empty()) << odd;
        EXPECT_TRUE(p->subtitles.empty()) << odd;
    }

    // Entries that are not streams do not shift the ordinals of those that are.
    auto p = read(json{{"streams", {42, audio("aac"), "audio", audio("mp3"), nullptr, subtitle("subrip")}}});
    // The audio streams sit at positions 1 and 3 of the array but get the ids 0 and 1, and the
    // subtitle at position 5 is s0. The document has no format object either, which does no harm.
    ASSERT_EQ(p.audioTracks.size(), 2u);
    EXPECT_EQ(p.audioTracks[1].id, 1);
    EXPECT_EQ(p.audioTracks[1].codec, "mp3");
    EXPECT_EQ(p.subtitles.at(0).id, "s0");
}

// Sound and subtitle streams alternate, 3000 of each, so the counters have to stay separate over a
// long list.
TEST(MediaProbe, ThousandsOfStreams) {
    json streams = json::array();
    for (int i = 0; i < 3000; ++i) {
        streams.push_back(audio(i % 2 ? "aac" : "ac3"));
        // Every third subtitle, starting with the first, is a picture format. That makes 1000
        // pictures and 2000 texts, and the last one, at 2999, is text because 2999 leaves 2 when
        // divided by 3.
        streams.push_back(subtitle(i % 3 ? "subrip" : "hdmv_pgs_subtitle", {{"language", "eng"}}));
    }
    auto p = read(file("matroska", streams));
    ASSERT_EQ(p.audioTracks.size(), 3000u);
    EXPECT_EQ(p.audioTracks.back().id, 2999);
    EXPECT_EQ(p.subtitles.size(), 2000u);
    EXPECT_EQ(p.subtitles.back().id, "s2999");
    EXPECT_EQ(p.pictureSubtitles, 1000);
    // Track 2999 has an odd number and so is AAC, a supported codec, which leaves its position as
    // the only reason. Track 0 is AC-3 and is named by its codec.
    EXPECT_EQ(p.conversionReason(2999), "the selected audio track");
    EXPECT_EQ(p.conversionReason(0), "Dolby Digital sound");
}

// The transfer name has to match exactly: smpte2084 is PQ and arib-std-b67 is HLG. Capital letters
// or the number 2084 do not count.
TEST(MediaProbe, HDRIsPQOrHLGOnTheVideoStream) {
    struct Case {
        json transfer;
        bool hdr;
    };
    for (const Case& c : {Case{"smpte2084", true}, Case{"arib-std-b67", true}, Case{"bt709", false},
                          Case{"SMPTE2084", false}, Case{2084, false}}) {
        json v = video("hevc", 3840, 2160);
        v["color_transfer"] = c.transfer;
        EXPECT_EQ(read(file("matroska", {v})).isHDR, c.hdr) << c.transfer.dump();
    }
    // A cover that claims PQ must not make a music file HDR, since only the stream chosen as the
    // video is asked.
    json cover = coverArt();
    cover["color_transfer"] = "smpte2084";
    EXPECT_FALSE(read(file("mp3", {cover, audio("mp3")})).isHDR);
}

TEST(MediaProbe, ContainerAndResolutionNames) {
    struct Container {
        const char* name;
        bool supported;
    };
    // The container is ffprobe's whole comma-joined list of names. The bare "mov" is refused
    // although the supported list begins with it, so matching on the first name alone would be
    // wrong.
    for (auto c : {Container{"mov,mp4,m4a,3gp,3g2,mj2", true}, Container{"matroska,webm", true},
                   Container{"ogg", true}, Container{"wav", true}, Container{"flac", true}, Container{"mp3", true},
                   Container{"avi", false}, Container{"mpegts", false}, Container{"mov", false},
                   Container{"", false}}) {
        MediaProbe p;
        p.container = c.name;
        EXPECT_EQ(p.containerSupported(), c.supported) << c.name;
    }
    struct Width {
        int width;
        const char* name;
    };
    // The widths come in pairs on either side of each limit: 3200, 2200, 1700 and 1100 are the
    // lowest of their classes. Anything narrower but above 0 is SD, and zero or less has no name.
    for (auto w : {Width{7680, "4K"}, Width{3200, "4K"}, Width{3199, "2K"}, Width{2200, "2K"}, Width{2199, "1080p"},
                   Width{1700, "1080p"}, Width{1699, "720p"}, Width{1100, "720p"}, Width{1099, "SD"}, Width{1, "SD"},
                   Width{0, ""}, Width{-4, ""}}) {
        MediaProbe p;
        p.width = w.width;
        EXPECT_EQ(p.resolutionName(), w.name) << w.width;
        // A ladder rung has to name its class by the same limits as a file. The bit rate of 0
        // shows that the name depends on the width alone.
        EXPECT_EQ((MediaRung{w.width, 0}.name()), w.name) << w.width;
    }
}

// The parts come in a fixed order: language, codec, channels, title. A part with nothing to say is
// left out together with its separator.
TEST(MediaProbe, AudioTrackLabels) {
    struct Case {
        MediaProbe::AudioTrack track;
        const char* label;
    };
    // Only 2, 6 and 8 channels are shown, as Stereo, 5.1 and 7.1; with 1, 3 or 4 the part is
    // missing. An empty language or title counts as absent, and so does und.
    const Case cases[] = {
        {{0, "ac3", 6, "eng", std::nullopt}, "English · Dolby Digital · 5.1"},
        {{0, "aac", 2, std::nullopt, "Commentary"}, "AAC · Stereo · Commentary"},
        {{0, "eac3", 8, "ger", "Director"}, "German · Dolby Digital Plus · 7.1"},
        {{0, "opus", 1, "und", "Commentary"}, "Opus · Commentary"},
        {{0, "dts", 4, "fre", "VF"}, "French · DTS · VF"},
        {{0, "truehd", 8, "", ""}, "Dolby TrueHD · 7.1"},
        {{0, "flac", 2, "qqq", std::nullopt}, "QQQ · FLAC · Stereo"},
        {{0, "?", 3, std::nullopt, std::nullopt}, "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.track.label(), c.label);
}

TEST(MediaProbe, CodecAndLanguageNames) {
    EXPECT_EQ(MediaProbe::codecName("mpeg2video"), "MPEG-2");
    EXPECT_EQ(MediaProbe::codecName("h264"), "H.264");
    // A codec without a name of its own is shown in upper case.
    EXPECT_EQ(MediaProbe::codecName("vc1"), "VC1");

    struct Case {
        std::optional<std::string> code, name, twoLetter;
    };
    // Both three-letter codes for German, deu and ger, lead to the same name and to de. Letter
    // case is ignored and a region is dropped, so pt-BR is Portuguese. A code that is not known
    // keeps its full text, as x-weird does, with upper case for the name only.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"und", std::nullopt, std::nullopt},
        {"eng", "English", "en"},
        {"en", "English", "en"},
        {"deu", "German", "de"},
        {"ger", "German", "de"},
        {"fre", "French", "fr"},
        {"dut", "Dutch", "nl"},
        {"chi", "Chinese", "zh"},
        {"gre", "Modern Greek", "el"},
        {"may", "Malay", "ms"},
        {"ENG", "English", "en"},
        {"pt-BR", "Portuguese", "pt"},
        {"haw", "Hawaiian", "haw"},  // no two-letter code
        {"afa", "Afro-Asiatic languages", "afa"},
        {"zzz", "ZZZ", "zzz"},
        {"x-weird", "X-WEIRD", "x-weird"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaProbe::languageName(c.code), c.name) << c.code.value_or("(none)");
        EXPECT_EQ(MediaProbe::twoLetter(c.code), c.twoLetter) << c.code.value_or("(none)");
    }
}

// The real tool on files made here: what it prints is read right.
class MediaProbeTool : public ::testing::Test {
protected:
    // Runs ffmpeg to create an input file. A failed assertion in here ends only this helper, so
    // the test itself goes on and its own checks have to cope with a missing file.
    void make(std::vector<std::string> args) {
        // The program's name has to come first, so the common options go in front of the caller's.
        // Of these, -nostdin keeps ffmpeg from reading the test's input and -y lets it overwrite
        // without asking.
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        ASSERT_EQ(test::runProgram(args, nullptr, 120), 0);
    }
    test::TempDir dir{"mira-probe-"};
};

TEST_F(MediaProbeTool, ReadsAMatroskaFileWithSoundAndSubtitles) {
    // The stream is a temporary and closes at the end of this statement, so the subtitles are on
    // disk before ffmpeg reads them.
    std::ofstream(dir.path() / "subs.srt") << "1\n00:00:00,000 --> 00:00:00,800\nHallo\n";
    fs::path out = dir.path() / "clip.mkv";
    // Each -map takes one input in turn: picture, sound, subtitles. AC-3 is chosen so that the
    // file needs conversion, and the language and title tags are what the labels below are built
    // from.
    make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=1", "-i", (dir.path() / "subs.srt").string(), "-map", "0", "-map", "1", "-map",
          "2", "-c:v", "libx264", "-c:a", "ac3", "-ac", "2", "-c:s", "srt", "-metadata:s:a:0", "language=eng",
          "-metadata:s:s:0", "language=ger", "-metadata:s:s:0", "title=Forced", out.string()});
    auto p = MediaProbe::probe(out);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->container, "matroska,webm");
    EXPECT_EQ(p->videoCodec, "h264");
    EXPECT_EQ(p->width, 320);
    EXPECT_EQ(p->height, 240);
    // The length gets some room, because encoded sound comes in whole frames and need not end at
    // exactly one second.
    EXPECT_NEAR(p->duration, 1.0, 0.2);
    EXPECT_GT(p->bitRate, 0);
    EXPECT_FALSE(p->isHDR);
    ASSERT_EQ(p->audioTracks.size(), 1u);
    EXPECT_EQ(p->audioTracks[0].label(), "English · Dolby Digital · Stereo");
    ASSERT_EQ(p->subtitles.size(), 1u);
    EXPECT_EQ(p->subtitles[0], (SubtitleTrack{"s0", "German · Forced", "de", SubtitleTrack::Source::embedded(0)}));
    EXPECT_EQ(p->conversionReason(0), "Dolby Digital sound");
}

TEST_F(MediaProbeTool, ReadsAnMp3WithCoverArt) {
    fs::path cover = dir.path() / "cover.png", out = dir.path() / "song.mp3";
    make({"-f", "lavfi", "-i", "color=red:size=64x64", "-frames:v", "1", cover.string()});
    // The picture is copied in as PNG and marked attached_pic, so this checks that ffprobe's own
    // output carries the mark the parser looks for.
    make({"-f", "lavfi", "-i", "sine=duration=1", "-i", cover.string(), "-map", "0", "-map", "1", "-c:a", "libmp3lame",
          "-c:v", "copy", "-disposition:v", "attached_pic", out.string()});
    // A relative name that looks like an option is still the file (each test has its own process,
    // so moving into the folder touches no other test).
    fs::copy_file(out, dir.path() / "-song.mp3");
    fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // The second name works only from inside the folder and starts with a dash, so it must reach
    // ffprobe in a form that cannot be taken for an option.
    for (const fs::path& f : {out, fs::path("-song.mp3")}) {
        auto p = MediaProbe::probe(f);
        ASSERT_TRUE(p) << f;
        EXPECT_EQ(p->container, "mp3");
        EXPECT_EQ(p->videoCodec, std::nullopt);
        ASSERT_EQ(p->audioTracks.size(), 1u);
        EXPECT_EQ(p->audioTracks[0].codec, "mp3");
        EXPECT_TRUE(p->playsDirectly(0));
    }
    fs::current_path(before);
}

TEST_F(MediaProbeTool, NothingForAnUnreadableFileOrWithoutTheTool) {
    std::ofstream(dir.path() / "notes.txt") << "not a media file\n";
    EXPECT_FALSE(MediaProbe::probe(dir.path() / "notes.txt"));
    EXPECT_FALSE(MediaProbe::probe(dir.path() / "missing.mkv"));

    // Each test runs in its own process, so changing PATH here touches no other test.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", dir.path().c_str(), 1);
    // PATH now names only the test's folder, which holds no ffprobe. The probe below must then
    // come back empty rather than throw. The old value was copied into a string beforehand,
    // because setenv may invalidate the pointer that getenv returned.
    EXPECT_FALSE(MediaProbe::tool("ffprobe"));
    EXPECT_FALSE(MediaProbe::probe(dir.path() / "notes.txt"));
    ::setenv("PATH", path.c_str(), 1);
}

// Opening a pipe for reading waits until someone opens it for writing, and nobody does here. Only
// the limit of 0.5 seconds can end the probe.
TEST_F(MediaProbeTool, APipeThatNeverDeliversEndsWithinTheTimeLimit) {
    // Without the tool the probe would return nothing at once, and the test would pass without
    // having waited for anything.
    if (!MediaProbe::tool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    fs::path fifo = dir.path() / "stream.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(MediaProbe::probe(fifo, 0.5));
    // The bound is far above the 0.5 second limit, so a slow machine does not fail the test while
    // a probe that hangs still does.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}
