/*
 * Checks the helpers behind the player's controls and subtitles: where a seek or a skip lands, the
 * JSON for seek, pause, track and style commands, and which converted WebVTT files a stream
 * offers. The tests call these functions directly with literal inputs, so no session, TV or
 * converter takes part. The last one needs real files in a temporary folder, since a shifted
 * stream reads the converted cues from disk and writes copies of them. Numeric track ids link the
 * parts: the id a loaded track gets is the one that activeTrackIds puts into LOAD.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Cast/MediaPlayer/MediaMessages.h"
#include "Cast/MediaPlayer/MediaSubtitles.h"
#include "Kit/ChildProcess.h"

using namespace mira;
using namespace mira::test;
using nlohmann::json;

TEST(MediaControls, SeekWithinTheStreamOrRestart) {
    using K = SeekPlan::Kind;
    // `t` is a time in the file, `offset` is where the conversion starts in the file and
    // `converted` is how many seconds it holds. The plan's number is stream time for `send` but
    // file time for `restart`.
    struct Case {
        const char* name;
        double t;
        bool hls;
        double offset, converted;
        bool finished;
        SeekPlan plan;
    };
    // With offset 600 and 40 s converted the stream covers 600 to 640. A seek to 620 is sent as
    // 620 - 600 = 20. 635 restarts while the conversion still runs, but is sent as 35 once it has
    // finished; then 640 itself still counts as inside.
    const Case cases[] = {
        {"direct", 125.5, false, 0, 0, true, {K::send, 125.5}},
        {"within the converted part", 620, true, 600, 40, false, {K::send, 20}},
        {"near the end of a running conversion", 635, true, 600, 40, false, {K::restart, 635}},
        {"before the conversion's start", 590, true, 600, 40, false, {K::restart, 590}},
        {"near the end of a finished conversion", 635, true, 600, 40, true, {K::send, 35}},
        {"beyond a finished conversion", 645, true, 600, 40, true, {K::restart, 645}},
        {"the very end of a finished conversion", 640, true, 600, 40, true, {K::send, 40}},
        {"nothing converted yet", 10, true, 0, 0, false, {K::restart, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seekPlan(c.t, c.hls, c.offset, c.converted, c.finished), c.plan);
    }
}

TEST(MediaControls, SkipStaysWithinTheFile) {
    struct Case {
        double position, d, duration, target;
    };
    // The target stays between 0 and 1 s before the end: 3590 + 30 = 3620 becomes 3599. A duration
    // of 0 means unknown, so 50 + 30 = 80 has no upper limit.
    const Case cases[] = {
        {4, -10, 3600, 0},
        {3590, 30, 3600, 3599},
        {50, 30, 0, 80},
        {-3, -10, 0, 0},
        {100, 30, 3600, 130},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(skipTarget(c.position, c.d, c.duration), c.target)
            << c.position << " + " << c.d << " of " << c.duration;
}

TEST(MediaControls, CommandsForTheTVsMediaSession) {
    EXPECT_EQ(MediaMessages::seek(7, 110, 125.5), (json{{"type", "SEEK"},
                                                        {"mediaSessionId", 7},
                                                        {"requestId", 110},
                                                        {"currentTime", 125.5},
                                                        {"resumeState", "PLAYBACK_START"}}));
    // A negative position goes out as 0.
    EXPECT_EQ(MediaMessages::seek(7, 111, -2)["currentTime"], 0.0);
    EXPECT_EQ(MediaMessages::command("PAUSE", 7, 112),
              (json{{"type", "PAUSE"}, {"mediaSessionId", 7}, {"requestId", 112}}));
    json style = {{"fontScale", 1.5},          {"foregroundColor", "#FFFFFFFF"}, {"backgroundColor", "#00000000"},
                  {"edgeType", "OUTLINE"},     {"edgeColor", "#000000FF"},      {"fontGenericFamily", "SANS_SERIF"}};
    EXPECT_EQ(MediaMessages::textStyle(1.5), style);
    // The edit carries the whole style beside the track ids, so one message can change either.
    EXPECT_EQ(MediaMessages::editTracksInfo(7, 113, json::array({2}), 1.5),
              (json{{"type", "EDIT_TRACKS_INFO"},
                    {"mediaSessionId", 7},
                    {"requestId", 113},
                    {"activeTrackIds", {2}},
                    {"textTrackStyle", style}}));
}

TEST(MediaControls, TextTracksOfferedInLoad) {
    SubtitleTrack s0{"s0", "English", "en", SubtitleTrack::Source::embedded(0)};
    SubtitleTrack s1{"s1", "Commentary", std::nullopt, SubtitleTrack::Source::embedded(1)};
    std::vector<LoadedSubtitle> loaded{{1, s0, "sub_3_0.vtt"}, {2, s1, "sub_3_1.vtt"}};

    EXPECT_EQ(MediaMessages::textTrack(loaded[0], "192.168.1.20", 5000, "tok"),
              (json{{"trackId", 1},
                    {"type", "TEXT"},
                    {"subtype", "SUBTITLES"},
                    {"name", "English"},
                    {"trackContentId", "http://192.168.1.20:5000/tok/sub_3_0.vtt"},
                    {"trackContentType", "text/vtt"},
                    {"language", "en"}}));
    // An unknown language leaves the key out instead of sending null.
    EXPECT_FALSE(MediaMessages::textTrack(loaded[1], "192.168.1.20", 5000, "tok").contains("language"));

    // The choice is made by the track's own id, "s1", and translated to its number, 2. No choice
    // gives an empty array, not a missing value.
    EXPECT_EQ(MediaMessages::activeTrackIds(loaded, "s1"), json::array({2}));
    EXPECT_EQ(MediaMessages::activeTrackIds(loaded, std::nullopt), json::array());
    EXPECT_EQ(MediaMessages::activeTrackIds(loaded, "s9"), json::array());  // not carried by this stream

    MediaMessages::Load l;
    l.url = "http://192.168.1.20:5000/tok/a.mp4";
    l.contentType = "video/mp4";
    l.activeTrackIds = json::array({2});
    l.tracks = json::array({MediaMessages::textTrack(loaded[0], "192.168.1.20", 5000, "tok"),
                            MediaMessages::textTrack(loaded[1], "192.168.1.20", 5000, "tok")});
    l.subtitleScale = 0.8;
    json m = MediaMessages::load(l);
    EXPECT_EQ(m["activeTrackIds"], json::array({2}));
    EXPECT_EQ(m["media"]["tracks"], l.tracks);
    EXPECT_EQ(m["media"]["textTrackStyle"], MediaMessages::textStyle(0.8));
}

namespace {

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned.
std::filesystem::path write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace

TEST(MediaSubtitles, OffersTheConvertedTracksUnderNamesOfTheStream) {
    TempDir dir;
    const std::string cue = "WEBVTT\n\n00:10:05.000 --> 00:10:07.000\nHello\n";
    auto f0 = write(dir.path() / "s0.vtt", cue);
    auto f2 = write(dir.path() / "f2.vtt", cue);
    // The bytes ff fe are not valid UTF-8. The file is still offered when it is served as it is,
    // but drops out once its cues have to be read and shifted.
    auto broken = write(dir.path() / "s1.vtt", "WEBVTT\n\n\xff\xfe\n");
    std::vector<SubtitleTrack> tracks{{"s0", "English", "en", SubtitleTrack::Source::embedded(0)},
                                      {"s1", "French", "fr", SubtitleTrack::Source::embedded(1)},
                                      {"f2", "Extra", std::nullopt, SubtitleTrack::Source::file(dir.path() / "x.srt")}};
    SubtitleStore::Converted converted{{"s0", f0}, {"s1", broken}, {"f2", f2}};

    // A stream from the start of the file: the converted files as they are, ids by list position.
    auto direct = offerSubtitles(tracks, converted, 3, 0, std::nullopt);
    ASSERT_EQ(direct.loaded.size(), 3u);
    EXPECT_EQ(direct.loaded[0], (LoadedSubtitle{1, tracks[0], "sub_3_0.vtt"}));
    EXPECT_EQ(direct.loaded[2], (LoadedSubtitle{3, tracks[2], "sub_3_2.vtt"}));
    EXPECT_EQ(direct.files.at("sub_3_0.vtt"), f0);

    // A track not converted yet is left out; the others keep their ids.
    SubtitleStore::Converted partial{{"f2", f2}};
    // f2 is third in the list, so it gets id 3 and index 2 in its name although it is the only one
    // offered. The 4 is the stream number passed in.
    auto some = offerSubtitles(tracks, partial, 4, 0, std::nullopt);
    ASSERT_EQ(some.loaded.size(), 1u);
    EXPECT_EQ(some.loaded[0], (LoadedSubtitle{3, tracks[2], "sub_4_2.vtt"}));

    // A conversion from 600 s: copies with the cues 600 s earlier; one that can't be read is left out.
    auto shiftDir = dir.path() / "shift";
    std::filesystem::create_directory(shiftDir);
    // The cue at 10:05 is 605 s, and 605 - 600 = 5 s. The copy on disk is named after the stream
    // and the track id, the served name after the stream and the list index.
    auto shifted = offerSubtitles(tracks, converted, 5, 600, shiftDir);
    ASSERT_EQ(shifted.loaded.size(), 2u);
    EXPECT_EQ(shifted.loaded[0].id, 1);
    EXPECT_EQ(shifted.loaded[1].id, 3);
    EXPECT_EQ(shifted.files.at("sub_5_0.vtt"), shiftDir / "g5_s0.vtt");
    EXPECT_NE(readText(shiftDir / "g5_s0.vtt").find("00:00:05.000 --> 00:00:07.000"), std::string::npos);
    EXPECT_EQ(readText(f0), cue);  // the converted file stays as it was

    // Without a folder for the copies, a shifted stream offers nothing.
    EXPECT_TRUE(offerSubtitles(tracks, converted, 6, 600, std::nullopt).loaded.empty());
}
