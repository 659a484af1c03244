// Subtitle conversion to WebVTT with ffmpeg, its cache, and re-timed copies.
#include "Media/SubtitleStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/Wait.h"
#include "Media/MediaProbe.h"
#include "Platform/Runtime/Log.h"

using namespace mira;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read as soon as this returns. Binary mode keeps the \r\n and non-UTF-8 bytes that the tests
// write exactly as given.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// `k` counts subtitle streams from zero, so embedded(2) asks for the third one. The id "s<k>" is
// also the key in the converted map and the stem of the .vtt file's name.
SubtitleTrack embedded(int k) { return {"s" + std::to_string(k), "Track " + std::to_string(k), std::nullopt,
                                        SubtitleTrack::Source::embedded(k)}; }
// The path is passed on as given and need not exist; some tests depend on a missing file or a
// relative name.
SubtitleTrack fileTrack(std::string id, fs::path p) {
    return {std::move(id), "File", std::nullopt, SubtitleTrack::Source::file(std::move(p))};
}

}  // namespace

// ---- Times -------------------------------------------------------------------------------

TEST(SubtitleTime, ParsesOneToThreeDecimalPieces) {
    // Pieces are weighted from the right: "01:02:03.500" is 1*3600 + 2*60 + 3.5 = 3723.5. An empty
    // leading piece counts as zero, but there must be a number somewhere, so "::5" is 5 while ":"
    // is refused. Exponents are accepted, but hexadecimal, "inf", "nan", leading spaces and
    // SubRip's decimal comma are not.
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"00:01:02.500", 62.5},  {"01:02:03.500", 3723.5}, {"02:03.5", 123.5},   {"3.25", 3.25},
        {"00:59.000", 59.0},     {"::5", 5.0},             {"+1:00", 60.0},      {"1e1", 10.0},
        {"1:2:3:4", std::nullopt}, {"", std::nullopt},     {":", std::nullopt},  {"abc", std::nullopt},
        {"00:01,000", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt},
        {" 5", std::nullopt},    {"1e400", std::nullopt},  {"+-5", std::nullopt},
        // Pieces that are each finite but whose total is not.
        {"1e306:0:0", std::nullopt},
    };
    // Exact comparison works here because the expected values, such as 62.5 and 3.25, have exact
    // binary forms. A new case like 0.1 could fail over its last bit.
    for (auto& c : cases) EXPECT_EQ(SubtitleStore::parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(SubtitleTime, FormatsRoundedMillisecondsWithoutOverflow) {
    // Rounding has to come before the split into hours, minutes and seconds: 59.9996 s becomes
    // 60000 ms and must carry into the minutes, not print as 60.000 seconds. Hours may grow past
    // two digits (360000 / 3600 = 100), and negative or NaN input gives zero.
    struct Case {
        double seconds;
        const char* want;
    } cases[] = {
        {0.0005, "00:00:00.001"}, {3723.5, "01:02:03.500"}, {0, "00:00:00.000"},     {59.9996, "00:01:00.000"},
        {360000, "100:00:00.000"}, {-3, "00:00:00.000"},    {std::nan(""), "00:00:00.000"},
    };
    for (auto& c : cases) EXPECT_EQ(SubtitleStore::format(c.seconds), c.want) << c.seconds;

    // Far beyond any media: capped, still a well-formed time.
    static const std::regex shape(R"(\d+:[0-5]\d:[0-5]\d\.\d{3})");
    // 9.3e15 s is 9.3e18 ms, just above the largest signed 64-bit integer (about 9.22e18), so it
    // catches a cap that is missing or applied only after the conversion to an integer.
    for (double huge : {1e300, std::numeric_limits<double>::infinity(), 9.3e15}) {
        std::string t = SubtitleStore::format(huge);
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
    }
}

// ---- Re-timing ---------------------------------------------------------------------------

TEST(SubtitleShift, MovesCuesEarlierAndDropsThoseThatEnded) {
    // The offset is taken off both ends of a cue and a negative start becomes zero. With offset
    // 60, an end of 60.040 leaves 40 ms and the cue goes, while 60.060 leaves 60 ms and it stays
    // as 0 to 0.060. A dropped cue takes its number line and all its text lines with it, and the
    // remaining cues are not renumbered.
    struct Case {
        const char* name;
        const char* input;
        double offset;
        const char* want;
    } cases[] = {
        {"a cue ending 40 ms after the new start goes with its number and text",
         "WEBVTT\n\n1\n00:00:59.000 --> 00:01:00.040\nGone\nstill gone\n\n2\n00:00:59.000 --> 00:01:00.060\nKept\n",
         60, "WEBVTT\n\n2\n00:00:00.000 --> 00:00:00.060\nKept\n"},
        {"cue settings stay", "WEBVTT\n\n00:01:05.000 --> 00:01:07.000 align:start line:90%\nHi\n", 60,
         "WEBVTT\n\n00:00:05.000 --> 00:00:07.000 align:start line:90%\nHi\n"},
        {"a dropped cue right after the header keeps the header",
         "WEBVTT\n00:00:01.000 --> 00:00:02.000\nOld\n\n00:01:01.000 --> 00:01:02.000\nNew\n", 60,
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nNew\n"},
        {"Windows line ends become plain ones",
         "WEBVTT\r\n\r\n1\r\n00:01:10.000 --> 00:01:11.500\r\nText\r\n", 60,
         "WEBVTT\n\n1\n00:00:10.000 --> 00:00:11.500\nText\n"},
        {"ffmpeg's short times are read and written in full", "WEBVTT\n\n01:05.000 --> 01:06.000\nA\n", 0,
         "WEBVTT\n\n00:01:05.000 --> 00:01:06.000\nA\n"},
        {"runs of empty lines collapse", "WEBVTT\n\n\n\n00:00:01.000 --> 00:00:02.000\nA\n\n\n", 0,
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n"},
        {"a timing line that does not parse is copied as it is, even inside a dropped cue",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nx\nfoo --> bar\n00:00:03.000 -->   \n", 60,
         "WEBVTT\n\nfoo --> bar\n00:00:03.000 -->   \n"},
        {"NOTE blocks and text arrows are kept", "WEBVTT\n\nNOTE made here\n\n00:01:30.000 --> 00:01:31.000\na -> b\n",
         60, "WEBVTT\n\nNOTE made here\n\n00:00:30.000 --> 00:00:31.000\na -> b\n"},
    };
    // The whole text is compared, so blank lines and the final newline are part of what is
    // expected.
    for (auto& c : cases) EXPECT_EQ(SubtitleStore::shiftText(c.input, c.offset), c.want) << c.name;
}

TEST(SubtitleShift, WritesTheCopyOrNothing) {
    test::TempDir dir("mira-subshift-");
    fs::path source = dir.path() / "in.vtt", dest = dir.path() / "g3_s0.vtt";
    writeFile(source, "WEBVTT\n\n00:10:00.000 --> 00:10:02.000\nÜber\n");

    // 600 s is 00:10:00, the cue's own start, so it lands on zero. Success is reported by
    // returning the destination path.
    ASSERT_EQ(SubtitleStore::shifted(source, 600, dest), dest);
    EXPECT_EQ(test::readText(dest), "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nÜber\n");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The mask removes the file type bits from st_mode. The copy must be readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::path bad = dir.path() / "latin1.vtt";
    // 0xDC is "Ü" in Latin-1, but in UTF-8 it opens a two-byte sequence that "b" cannot continue.
    // The literal is split because the hex escape would otherwise swallow the "be" of "ber".
    writeFile(bad, "WEBVTT\n\n00:10:00.000 --> 00:10:02.000\n\xDC" "ber\n");
    struct {
        const char* name;
        fs::path source, dest;
    } failures[] = {
        {"missing source", dir.path() / "missing.vtt", dest},
        {"a folder as source", dir.path(), dest},
        {"not UTF-8", bad, dir.path() / "bad-copy.vtt"},
        {"destination folder missing", source, dir.path() / "no-such" / "out.vtt"},
    };
    for (auto& f : failures) EXPECT_EQ(SubtitleStore::shifted(f.source, 600, f.dest), std::nullopt) << f.name;
    // The input has to be rejected before the destination is created, so no empty or partial copy
    // may remain.
    EXPECT_FALSE(fs::exists(dir.path() / "bad-copy.vtt"));
}

// ---- Cache key and tool runs -------------------------------------------------------------

TEST(SubtitleStoreKey, NamesPathModificationTimeAndTracks) {
    test::TempDir dir("mira-subkey-");
    fs::path video = dir.path() / "movie.mkv";
    writeFile(video, "x");
    std::vector<SubtitleTrack> tracks{embedded(0), fileTrack("ext", "/films/movie.srt"), embedded(2)};

    std::string k = SubtitleStore::key(video, tracks);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(k.rfind(video.string() + "|", 0), 0u) << k;
    // The track part is the ids joined by commas, followed by the paths of file tracks; embedded
    // tracks add no path. The modification time stands between the two checked ends.
    EXPECT_TRUE(k.ends_with("|s0,ext,s2/films/movie.srt")) << k;

    // A replaced file (new modification time) or another track list is another conversion.
    fs::last_write_time(video, fs::last_write_time(video) - std::chrono::seconds(30));
    EXPECT_NE(SubtitleStore::key(video, tracks), k);
    EXPECT_NE(SubtitleStore::key(video, {embedded(0)}), SubtitleStore::key(video, tracks));
    // A file that cannot be examined gets time 0 instead of an error, so a key can always be built
    // for it.
    EXPECT_EQ(SubtitleStore::key(dir.path() / "gone.mkv", {embedded(1)}), (dir.path() / "gone.mkv").string() + "|0|s1");
}

// Output on either stream does not matter, and a tool that cannot be launched gives false just
// like a failing one.
TEST(SubtitleStoreRun, TrueOnlyForExitStatusZero) {
    EXPECT_TRUE(SubtitleStore::run("/bin/sh", {"-c", "echo noise; echo more >&2; exit 0"}));
    EXPECT_FALSE(SubtitleStore::run("/bin/sh", {"-c", "exit 3"}));
    EXPECT_FALSE(SubtitleStore::run("/no/such/tool", {}));
}

// ---- Conversion with the real ffmpeg -----------------------------------------------------

// A private temporary folder for the converted files and the log, a video with SubRip tracks,
// and an ffmpeg wrapper that counts its runs.
class SubtitleConversion : public ::testing::Test {
protected:
    // The order matters: `ffmpeg` must be set before useWrapper() writes it into the script, and
    // the folders must be redirected before anything is converted or logged.
    void SetUp() override {
        auto real = MediaProbe::tool("ffmpeg");
        ASSERT_TRUE(real) << "ffmpeg is needed";
        ffmpeg = *real;
        // The store's folders are never removed: keep them inside this test's folder.
        env.set("TMPDIR", dir.path());
        env.set("XDG_STATE_HOME", (dir.path() / "state"));
        useWrapper("");
    }
    // The finder is static state that outlives the fixture, so it is cleared to keep later tests
    // from being sent to this test's wrapper.
    void TearDown() override {
        SubtitleStore::setToolFinder(nullptr);
    }

    // Installs the counting wrapper; `before` is shell run ahead of ffmpeg.
    void useWrapper(const std::string& before) {
        fs::path w = dir.path() / "ffmpeg-wrapper";
        // The run is noted first, so it counts even if `before` stalls and the process is killed.
        // "$@" passes the arguments through unsplit, and exec makes ffmpeg's exit status the
        // wrapper's own. The paths sit in single quotes and so must not contain one.
        writeFile(w, "#!/bin/sh\necho run >> '" + (dir.path() / "runs").string() + "'\n" + before + "\nexec '" +
                         ffmpeg + "' \"$@\"\n");
        ::chmod(w.c_str(), 0755);
        // `w` is captured by value because the finder is called long after this function has
        // returned.
        SubtitleStore::setToolFinder([w] { return std::optional<std::string>(w.string()); });
    }
    // One line is one start of the wrapper, successful or not. video() calls the real ffmpeg
    // directly, so preparing the input is not counted.
    int runs() {
        std::string t = test::readText(dir.path() / "runs");
        return int(std::count(t.begin(), t.end(), '\n'));
    }
    // Writes two cues, the given text at 1 s and "Later" at 65 s. An empty line ends a SubRip cue,
    // so `text` must not contain one.
    fs::path srt(const std::string& name, const std::string& text) {
        fs::path p = dir.path() / name;
        writeFile(p, "1\n00:00:01,000 --> 00:00:02,500\n" + text + "\n\n2\n00:01:05,000 --> 00:01:06,000\nLater\n");
        return p;
    }
    // An .mkv whose subtitle streams are SubRip tracks saying "Hello" and "Zwei".
    fs::path video() {
        fs::path v = dir.path() / "movie.mkv";
        std::string out;
        // The order of the -map options fixes the stream numbers: "Hello" becomes s0 and "Zwei"
        // s1. The inputs a.srt and b.srt stay in the folder, and other tests use a.srt as a file
        // track.
        int rc = test::runProgram({ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                   srt("a.srt", "Hello").string(), "-i", srt("b.srt", "Zwei").string(), "-map", "0",
                                   "-map", "1", "-c:s", "srt", v.string()},
                                  &out);
        EXPECT_EQ(rc, 0) << out;
        return v;
    }
    // A failed ASSERT leaves only this helper; the calling test carries on.
    static void expectSubtitle(const SubtitleStore::Converted& got, const std::string& id, const std::string& text) {
        auto it = got.find(id);
        ASSERT_NE(it, got.end()) << id;
        std::string vtt = test::readText(it->second);
        EXPECT_EQ(vtt.rfind("WEBVTT", 0), 0u) << vtt;
        EXPECT_NE(vtt.find(text), std::string::npos) << vtt;
        EXPECT_EQ(it->second.filename(), id + ".vtt");
    }

    test::ScopedEnvironment env;
    test::TempDir dir{"mira-subs-"};
    std::string ffmpeg;
};

TEST_F(SubtitleConversion, TwoEmbeddedTracksInOneRunThenFromTheCache) {
    fs::path v = video();
    std::vector<SubtitleTrack> tracks{embedded(0), embedded(1)};
    // nullopt means that no conversion is on record, which differs from a recorded but empty
    // result.
    EXPECT_EQ(SubtitleStore::ready(v, tracks), std::nullopt);

    auto got = SubtitleStore::prepare(v, tracks);
    ASSERT_EQ(got.size(), 2u);
    expectSubtitle(got, "s0", "Hello");
    expectSubtitle(got, "s1", "Zwei");
    EXPECT_EQ(runs(), 1);
    fs::path folder = got["s0"].parent_path();
    EXPECT_EQ(got["s1"].parent_path(), folder);
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("Miravellon-Subs-[0-9A-F-]{8}")));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The maps hold paths, so equality means the very same files were handed out again.
    EXPECT_EQ(SubtitleStore::ready(v, tracks), got);
    EXPECT_EQ(SubtitleStore::prepare(v, tracks), got);
    EXPECT_EQ(runs(), 1);

    // Another set of tracks is another conversion.
    auto one = SubtitleStore::prepare(v, {embedded(1)});
    EXPECT_EQ(one.size(), 1u);
    // The cache works on the whole track list, not on single tracks: s1 is converted again into
    // another folder although a copy exists.
    EXPECT_NE(one["s1"], got["s1"]);
    EXPECT_EQ(runs(), 2);
}

TEST_F(SubtitleConversion, ABrokenTrackFailsTheCombinedRunAndTheOthersStillConvert) {
    fs::path v = video();
    // The file has no third subtitle stream.
    std::vector<SubtitleTrack> tracks{embedded(0), embedded(2), embedded(1)};
    // The broken track sits in the middle, so this also shows that the one after it is still
    // tried.
    auto got = SubtitleStore::prepare(v, tracks);
    EXPECT_EQ(got.size(), 2u);
    expectSubtitle(got, "s0", "Hello");
    expectSubtitle(got, "s1", "Zwei");
    // The combined run fails because of the missing stream, then each of the three tracks gets a
    // run of its own.
    EXPECT_EQ(runs(), 1 + 3);
    EXPECT_TRUE(test::waitForText(Log::fileURL(), "Subtitles ready: 2 of 3 tracks in ")) << Log::fileURL();

    // Partial results are kept: the broken track is not tried again.
    EXPECT_EQ(SubtitleStore::prepare(v, tracks), got);
    EXPECT_EQ(runs(), 4);
}

TEST_F(SubtitleConversion, FileTracksAreReadAsPlainFilesWhateverTheirName) {
    fs::path v = video();
    srt("pipe:sub.srt", "Piped");
    srt("-sub.srt", "Dashed");
    // A cue without text converts to the header alone, which counts as failed.
    writeFile(dir.path() / "blank.srt", "1\n00:00:01,000 --> 00:00:02,000\n\n");
    // The names must reach the tool in relative form: ffmpeg takes a leading "pipe:" for a
    // protocol and a leading "-" for an option, and an absolute path would hide both.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);

    std::vector<SubtitleTrack> tracks{embedded(1),
                                      fileTrack("ext", dir.path() / "a.srt"),
                                      fileTrack("pipe", "pipe:sub.srt"),
                                      fileTrack("dash", "-sub.srt"),
                                      fileTrack("blank", dir.path() / "blank.srt"),
                                      fileTrack("missing", dir.path() / "missing.srt")};
    auto got = SubtitleStore::prepare(v, tracks);
    EXPECT_EQ(got.size(), 4u);
    expectSubtitle(got, "s1", "Zwei");
    expectSubtitle(got, "ext", "Hello");
    expectSubtitle(got, "pipe", "Piped");
    expectSubtitle(got, "dash", "Dashed");
    // Six tracks but only five single runs after the combined one: one track is given up without
    // launching the tool for it.
    EXPECT_EQ(runs(), 1 + 5);
}

TEST_F(SubtitleConversion, PrepareDuringPrewarmWaitsAndConvertsOnce) {
    fs::path v = video();
    std::vector<SubtitleTrack> tracks{embedded(0), embedded(1)};
    useWrapper("sleep 1");  // a slow conversion, so the other callers arrive while it runs

    SubtitleStore::prewarm(v, tracks);
    // The wrapper notes its run before it sleeps: from then on the prewarm's conversion is running.
    test::waitUntil([&] { return runs() > 0; }, 60, 0.02);
    ASSERT_EQ(runs(), 1);
    SubtitleStore::Converted fromThread;
    std::thread other([&] { fromThread = SubtitleStore::prepare(v, tracks); });
    SubtitleStore::Converted fromQueue;
    // prepare() must also work when called on the store's own queue, where waiting for work posted
    // to that same queue would hang.
    SubtitleStore::queue()->sync([&] { fromQueue = SubtitleStore::prepare(v, tracks); });
    // `fromThread` is written by the other thread, so it may be read only after the join.
    other.join();

    ASSERT_EQ(fromQueue.size(), 2u);
    EXPECT_EQ(fromThread, fromQueue);
    EXPECT_EQ(SubtitleStore::ready(v, tracks), fromQueue);
    EXPECT_EQ(runs(), 1);
}

TEST_F(SubtitleConversion, PrewarmAloneFillsTheCache) {
    fs::path v = video();
    std::vector<SubtitleTrack> tracks{embedded(1)};
    SubtitleStore::prewarm(v, tracks);
    // Polling ready() converts nothing itself, so a result can only come from the prewarm.
    test::waitUntil([&] { return SubtitleStore::ready(v, tracks).has_value(); }, 60, 0.02);
    auto got = SubtitleStore::ready(v, tracks);
    ASSERT_TRUE(got);
    expectSubtitle(*got, "s1", "Zwei");
    EXPECT_EQ(runs(), 1);
}

TEST_F(SubtitleConversion, WithoutFfmpegNothingIsConvertedOrRemembered) {
    fs::path v = video();
    std::vector<SubtitleTrack> tracks{embedded(0)};
    // A finder that returns nothing means the tool is absent. That must not be cached, or
    // installing ffmpeg later would have no effect on this file.
    SubtitleStore::setToolFinder([] { return std::optional<std::string>(); });
    EXPECT_TRUE(SubtitleStore::prepare(v, tracks).empty());
    EXPECT_EQ(SubtitleStore::ready(v, tracks), std::nullopt);

    // Once the tool is there, the same file and tracks convert.
    useWrapper("");
    EXPECT_EQ(SubtitleStore::prepare(v, tracks).size(), 1u);
    EXPECT_EQ(runs(), 1);
}

TEST_F(SubtitleConversion, AToolThatCannotLaunchGivesAnEmptyRememberedResult) {
    fs::path v = video();
    std::vector<SubtitleTrack> tracks{embedded(0), fileTrack("ext", dir.path() / "a.srt")};
    SubtitleStore::setToolFinder([this] { return std::optional<std::string>((dir.path() / "not-a-tool").string()); });
    EXPECT_TRUE(SubtitleStore::prepare(v, tracks).empty());
    // Unlike an absent tool, one that was found but would not launch counts as a finished attempt:
    // the optional holds an empty map.
    EXPECT_EQ(SubtitleStore::ready(v, tracks), SubtitleStore::Converted());
}

TEST_F(SubtitleConversion, ARunThatNeverEndsIsKilledAtTheTimeLimit) {
    fs::path v = video();
    std::vector<SubtitleTrack> tracks{embedded(0), embedded(1)};
    // Stuck, as on a stalled network folder: every run waits for ever.
    useWrapper("sleep 120");
    // The limit must still leave the shell time to write its line to the runs file, or the count
    // below comes out short.
    SubtitleStore::setRunSeconds(0.3);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(SubtitleStore::prepare(v, tracks).empty());
    // The limit is static state that TearDown does not reset, so it is put back here. The check
    // above is an EXPECT, so this line is reached even when that check fails.
    SubtitleStore::setRunSeconds(0);
    // The combined run and one run per track, each cut short.
    EXPECT_EQ(runs(), 3);
    // Three runs of 0.3 s take about a second. The bound leaves room for a slow machine yet stays
    // far below a single 120 s sleep, so only runs that were cut short can meet it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}
