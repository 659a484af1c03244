// On-the-fly HLS conversion: ffmpeg's argument list, the playlist watcher, the end of the
// process and the clean-up, with stand-in tools and with the real ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "Kit/CallRecorder.h"
#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/FakeRunner.h"
#include "Kit/Wait.h"
#include "Media/HLSTranscoder.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/Process.h"

using namespace mira;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// The default minute is real time: child processes run at their own speed even in tests that drive
// the converter's timers with a virtual clock.
bool waitUntil(const std::function<bool()>& done, double seconds = 60) { return test::waitUntil(done, seconds); }

// Sets just the id and the codec; whatever else a track holds keeps its default.
MediaProbe::AudioTrack track(int id, const std::string& codec) {
    MediaProbe::AudioTrack t;
    t.id = id;
    t.codec = codec;
    return t;
}

// Builds a probe result without touching a file. Track ids equal their position, counted from 0.
// The height is worked out as 16:9 in whole numbers, so 1920 gives 1080 and 3840 gives 2160.
// Without a video codec both sizes are 0.
MediaProbe probe(std::optional<std::string> video, std::vector<std::string> audio, int width = 1920,
                 bool hdr = false) {
    MediaProbe p;
    p.container = "matroska,webm";
    p.videoCodec = std::move(video);
    for (size_t i = 0; i < audio.size(); ++i) p.audioTracks.push_back(track(int(i), audio[i]));
    // `video` has been moved from by now, so the test for a picture has to read `p.videoCodec`.
    p.width = p.videoCodec ? width : 0;
    p.height = p.videoCodec ? width * 9 / 16 : 0;
    p.duration = 3600;
    p.isHDR = hdr;
    return p;
}

// Joins the groups in the order given. The order counts, because the result is compared with the
// converter's list element by element.
Args cat(std::initializer_list<Args> parts) {
    Args all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const fs::path kFile = "/media/films/in.mkv";
const fs::path kFolder = "/tmp/Miravellon-HLS-0A1B2C3D";
const Args kHead{"-hide_banner", "-loglevel", "error", "-nostdin"};
// The capital V selects video streams that are not attached pictures, so cover art is not taken
// for the film. The question mark makes a mapping optional: a file without such a stream does not
// make ffmpeg fail. An expected `-ss` goes between kHead and this group, because before `-i` it
// seeks in the input.
const Args kInput{"-i", kFile.string(), "-map", "0:V:0?"};
const Args kAudio0{"-map", "0:a:0?"};
// Expected for sound that is not AAC already: AC-3, MP3, Opus, Vorbis and DTS in the cases below.
// AAC gets kCopyAAC instead.
const Args kToAAC{"-c:a", "aac", "-b:a", "192k", "-ac", "2", "-ar", "48000"};
const Args kCopyAAC{"-c:a", "copy"};
Args tail(const std::string& segmentSeconds) {
    return {"-sn", "-f", "hls", "-hls_time", segmentSeconds, "-hls_playlist_type", "event", "-hls_segment_type", "fmp4",
            "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", kFolder.string() + "/seg_%05d.m4s",
            kFolder.string() + "/index.m3u8"};
}
// The limits follow from the step's bit rate: for 3000000, the peak is 1.4 times that (4200k) and
// the buffer twice that (6000k). A key frame is forced every 2 s, so a 4 s segment can end exactly
// on one.
const Args kRate3M{"-b:v", "3000k", "-maxrate", "4200k", "-bufsize", "6000k", "-force_key_frames",
                   "expr:gte(t,n_forced*2)"};
const Args kX264{"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high"};
// The profile is "main" for SDR and "main10" for HDR. x265 has a log level of its own, which
// ffmpeg's `-loglevel` does not set, and the hvc1 tag is the form Apple players accept for HEVC in
// MP4.
Args x265(const std::string& profile) {
    return {"-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-profile:v",
            profile};
}

}  // namespace

// Compares whole argument lists, so an extra, missing or misplaced option fails the case as surely
// as a wrong value.
TEST(HLSArguments, FollowTheFileAndTheStep) {
    struct Case {
        const char* name;
        MediaProbe probe;
        int audioTrack;
        // Unset means copy mode: the video is copied if fragmented MP4 can carry it. A value is a
        // quality step, its width and bit rate, and the video is then encoded even if its codec
        // could be copied.
        std::optional<MediaRung> rung;
        double startAt;
        Args want;
    };
    // With a step, the picture is scaled only if the file is wider: 1920 to 1280 gets
    // `scale=1280:-2`, where -2 keeps the proportions and an even height, while 1280 to 1280 gets
    // just the pixel format. The 1280 steps expect H.264; the 2560 step and the HDR file expect
    // HEVC. Track 5 of two falls back to the first, which is AC-3, so its sound is re-encoded
    // although the second track is AAC.
    const std::vector<Case> cases{
        {"h264 and AC-3, copied from the start", probe("h264", {"ac3"}), 0, std::nullopt, 0,
         cat({kHead, kInput, kAudio0, {"-c:v", "copy"}, kToAAC, tail("6")})},
        {"a start position, AAC copied", probe("h264", {"aac"}), 0, std::nullopt, 12.25,
         cat({kHead, {"-ss", "12.250"}, kInput, kAudio0, {"-c:v", "copy"}, kCopyAAC, tail("6")})},
        {"a start position that is not a number is left out", probe("h264", {"aac"}), 0, std::nullopt, INFINITY,
         cat({kHead, kInput, kAudio0, {"-c:v", "copy"}, kCopyAAC, tail("6")})},
        {"no sound", probe("h264", {}), 0, std::nullopt, 0, cat({kHead, kInput, {"-c:v", "copy"}, tail("6")})},
        {"no picture, MP3 re-encoded", probe(std::nullopt, {"mp3"}), 0, std::nullopt, 0,
         cat({kHead, kInput, kAudio0, {"-vn"}, kToAAC, tail("6")})},
        {"Opus re-encoded", probe("vp9", {"opus"}), 0, std::nullopt, 0,
         cat({kHead, kInput, kAudio0, {"-c:v", "copy"}, kToAAC, tail("6")})},
        {"HEVC copied with its Apple tag", probe("hevc", {"aac"}), 0, std::nullopt, 0,
         cat({kHead, kInput, kAudio0, {"-c:v", "copy", "-tag:v", "hvc1"}, kCopyAAC, tail("6")})},
        {"MPEG-2 encoded to H.264 at a fixed rate", probe("mpeg2video", {"ac3"}), 0, std::nullopt, 0,
         cat({kHead, kInput, kAudio0,
              {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "10M", "-maxrate", "14M", "-profile:v", "high",
               "-pix_fmt", "yuv420p"},
              kToAAC, tail("6")})},
        {"VP8, which fragmented MP4 cannot carry, encoded to H.264", probe("vp8", {"vorbis"}), 0, std::nullopt, 0,
         cat({kHead, kInput, kAudio0,
              {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "10M", "-maxrate", "14M", "-profile:v", "high",
               "-pix_fmt", "yuv420p"},
              kToAAC, tail("6")})},
        {"the second sound track", probe("h264", {"ac3", "aac"}), 1, std::nullopt, 0,
         cat({kHead, kInput, {"-map", "0:a:1?", "-c:v", "copy"}, kCopyAAC, tail("6")})},
        {"a track that is not there falls back to the first", probe("h264", {"ac3", "aac"}), 5, std::nullopt, 0,
         cat({kHead, kInput, kAudio0, {"-c:v", "copy"}, kToAAC, tail("6")})},
        {"720p step of a 1280-wide file: no scaling", probe("h264", {"aac"}, 1280), 0, MediaRung{1280, 3000000}, 0,
         cat({kHead, kInput, kAudio0, {"-vf", "format=yuv420p"}, kX264, kRate3M, kCopyAAC, tail("4")})},
        {"720p step of a 1920-wide file", probe("mpeg4", {"dts"}), 0, MediaRung{1280, 3000000}, 0,
         cat({kHead, kInput, kAudio0, {"-vf", "scale=1280:-2,format=yuv420p"}, kX264, kRate3M, kToAAC, tail("4")})},
        {"2K step of an SDR 4K file is HEVC main", probe("h264", {"aac"}, 3840), 0, MediaRung{2560, 10000000}, 0,
         cat({kHead, kInput, kAudio0, {"-vf", "scale=2560:-2,format=yuv420p"}, x265("main"),
              {"-b:v", "10000k", "-maxrate", "14000k", "-bufsize", "20000k", "-force_key_frames",
               "expr:gte(t,n_forced*2)"},
              kCopyAAC, tail("4")})},
        {"1080p step of an HDR 4K file, from 600.5 s", probe("hevc", {"aac"}, 3840, true), 0, MediaRung{1920, 6000000},
         600.5,
         cat({kHead, {"-ss", "600.500"}, kInput, kAudio0, {"-vf", "scale=1920:-2,format=p010le"}, x265("main10"),
              {"-b:v", "6000k", "-maxrate", "8400k", "-bufsize", "12000k", "-force_key_frames",
               "expr:gte(t,n_forced*2)"},
              kCopyAAC, tail("4")})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HLSTranscoder::arguments(kFile, c.probe, c.audioTrack, c.rung, c.startAt, kFolder), c.want);
    }
}

// A name that begins with a dash must reach ffmpeg as an absolute path, whose first character is a
// slash.
TEST(HLSArguments, ARelativePathIsNeverReadAsAnOption) {
    auto args = HLSTranscoder::arguments("-y.mkv", probe("h264", {"aac"}), 0, std::nullopt, 0, kFolder);
    auto input = std::find(args.begin(), args.end(), "-i");
    // Stops here if there is no `-i`; the next line would otherwise read past the end of the list.
    ASSERT_NE(input, args.end());
    EXPECT_EQ(*(input + 1), (fs::current_path() / "-y.mkv").string());
}

TEST(HLSPlaylist, ConvertedSecondsAddUpTheListedSegments) {
    struct Case {
        const char* playlist;
        double seconds;
    };
    // The third case adds 2.5 + 1.5 + 3.25 = 7.25: a carriage return and blank lines do no harm,
    // the empty piece before the comma in ",1.5,x" is skipped, and a last entry needs no comma. In
    // the fourth only the 6 counts, as the 9 stands on a line that starts with a space and so is
    // no tag.
    const std::vector<Case> cases{
        {"", 0},
        {"#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4.000000,\nseg_00000.m4s\n#EXTINF:4.000000,\nseg_00001.m4s\n"
         "#EXTINF:4.000000,\nseg_00002.m4s\n",
         12},
        {"#EXTINF:2.5,\r\n\n\n#EXTINF:,1.5,x\n#EXTINF:3.25\n", 7.25},
        // Pieces that are not numbers count nothing; neither does an endless one.
        {"#EXTINF:abc,\n#EXTINF:1.0x,\n#EXTINF:inf,\n#EXTINF:nan,\n#EXTINF:\n #EXTINF:9,\n#EXTINF:6,\n", 6},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.playlist);
        EXPECT_DOUBLE_EQ(HLSTranscoder::playlistSeconds(c.playlist), c.seconds);
    }
}

namespace {

// What the converter reported, from whichever thread it reported on.
struct Outcome {
    // One report. The thread is kept because the tests tell a failure reported inside start(), on
    // the caller's thread, from a report made later by the converter's own queue.
    struct Call {
        std::optional<std::string> failure;  // none: ready
        std::thread::id thread;
    };
    test::CallRecorder<Call> log;

    // The callback holds a shared pointer to the outcome, so a report that comes after the test
    // has dropped its own pointer still has somewhere to go.
    std::function<void()> onReady(const std::shared_ptr<Outcome>& self) {
        return [self] { self->log.add({std::nullopt, std::this_thread::get_id()}); };
    }
    std::function<void(const std::string&)> onFailed(const std::shared_ptr<Outcome>& self) {
        return [self](const std::string& message) { self->log.add({message, std::this_thread::get_id()}); };
    }
    int calls() const { return int(log.count()); }
    int readyCount() const {
        // Taken once, so that both iterators belong to the same copy even if another report
        // arrives during the count.
        auto all = log.snapshot();
        return int(std::count_if(all.begin(), all.end(), [](const Call& c) { return !c.failure; }));
    }
    std::vector<std::string> failureList() const {
        std::vector<std::string> out;
        for (const Call& c : log.snapshot())
            if (c.failure) out.push_back(*c.failure);
        return out;
    }
    std::vector<std::thread::id> threads() const {
        std::vector<std::thread::id> out;
        for (const Call& c : log.snapshot()) out.push_back(c.thread);
        return out;
    }
    // Returns at the first report of either kind. It does not show that no second one follows;
    // tests that care let more time pass and count again.
    bool waitForCall(double seconds = 60) const { return log.waitForCount(1, seconds); }
};

class HLSTranscoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log file is chosen once per process: one state folder for every test here.
        static test::TempDir state("mira-state-");
        env.set("XDG_STATE_HOME", state.path());
        // The log may already hold lines from earlier work, and logged() shows only what comes
        // after this point. Tests with several cases set the mark again for each one, or a line
        // from the previous case would satisfy the next.
        logStart = log().size();
    }

    std::string log() const { return test::readText(Log::fileURL()); }
    // The mark is capped at the log's length because substr() throws for a start beyond the end.
    std::string logged() const { return log().substr(std::min(logStart, log().size())); }
    // Reads the log again at each check, as the line about the tool's end may be written by
    // another thread after the tool has gone.
    bool waitForLog(const std::string& text) {
        return waitUntil([&] { return logged().find(text) != std::string::npos; });
    }

    // A stand-in for ffmpeg: writes `playlist` as the playlist (its last argument) unless it is
    // absent, says it has started, and waits for `go` before it writes `error` and exits with `status`.
    // Like ffmpeg, it answers the termination signal with status 255.
    fs::path fakeTool(const std::string& name, std::optional<std::string> playlist, int status,
                      const std::string& error = "") {
        // The texts are pasted into single-quoted printf formats. A newline is therefore passed as
        // a backslash and an n, which the shell's printf turns into a line break, and a text must
        // hold no single quote or percent sign.
        fs::path script = dir.path() / name;
        std::ofstream out(script);
        // The loop over the arguments leaves the last one in `$last`. A shell runs its trap only
        // once the command in the foreground has ended, so the short sleep further down also
        // bounds how late the signal is answered.
        out << "#!/bin/sh\n"
            << "trap 'echo \"Exiting normally, received signal 15.\" >&2; exit 255' TERM\n"
            << "for last; do :; done\n";
        // An empty text still creates an empty playlist, while an absent one leaves no file at
        // all; the two are separate cases.
        if (playlist) out << "printf '" << *playlist << "' > \"$last\"\n";
        // The marker comes after the playlist, so a test that sees it knows the playlist is
        // complete.
        out << "touch '" << started(name).string() << "'\n"
            << "while [ ! -e '" << go(name).string() << "' ]; do sleep 0.05; done\n"
            << "printf '" << error << "' >&2\n"
            << "exit " << status << "\n";
        // Closed before the script is run: the text has to be on disk, and Linux refuses to
        // execute a file that is still open for writing.
        out.close();
        ::chmod(script.c_str(), 0755);
        return script;
    }
    fs::path started(const std::string& name) const { return dir.path() / (name + ".started"); }
    fs::path go(const std::string& name) const { return dir.path() / (name + ".go"); }

    std::shared_ptr<HLSTranscoder> startWith(const fs::path& tool, const std::shared_ptr<Outcome>& outcome,
                                             std::optional<MediaRung> rung = std::nullopt) {
        // The path is captured by value, because the converter outlives this function's
        // parameters.
        auto t = HLSTranscoder::make([tool] { return std::optional<std::string>(tool.string()); });
        t->start(dir.path() / "in.mkv", probe("h264", {"ac3"}), 0, rung, 0, outcome->onReady(outcome),
                 outcome->onFailed(outcome));
        return t;
    }

    // Stops the converter and waits until its folder is gone (2 s later, virtual when a clock is given).
    void stopAndWaitForRemoval(HLSTranscoder& t, VirtualClock* clock = nullptr) {
        // With a clock, 2.5 s of virtual time carries the removal past its 2 s delay. The wait
        // that follows is still needed, as the work may be done on another thread. Without a clock
        // the delay passes in real time.
        t.stop();
        if (clock) clock->advance(2.5);
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(t.outputDir()); }));
    }

    // What the TV gets from a converted stream: H.264 video and AAC sound.
    static void expectH264AndAAC(const fs::path& folder) {
        std::string streams;
        // Reading through the playlist checks that the playlist, the init file and the segments
        // fit together. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(test::runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                    (folder / "index.m3u8").string()},
                                   &streams, 120),
                  0)
            << streams;
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    }

    test::ScopedEnvironment env;
    test::TempDir dir{"mira-hls-"};
    size_t logStart = 0;
};

}  // namespace

// Both failures are checked straight after start() without a wait, which holds only if they are
// reported before it returns.
TEST_F(HLSTranscoderTest, WithoutAUsableToolItFailsAtOnceOnTheCallersThread) {
    fs::path notExecutable = dir.path() / "ffmpeg";
    // The file exists but has no execute permission, so the tool is found and then refused by the
    // system. That is where "Permission denied" in the expected message comes from.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ::chmod(notExecutable.c_str(), 0644);
    struct Case {
        std::optional<std::string> tool;
        std::string message;
    };
    const std::vector<Case> cases{
        {std::nullopt, "The converter (ffmpeg) isn't available."},
        {notExecutable.string(), "Couldn't start the converter: " + notExecutable.string() + ": Permission denied"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto outcome = std::make_shared<Outcome>();
        auto t = HLSTranscoder::make([&] { return c.tool; });
        t->start(dir.path() / "in.mkv", probe("h264", {"aac"}), 0, std::nullopt, 0, outcome->onReady(outcome),
                 outcome->onFailed(outcome));
        EXPECT_EQ(outcome->failureList(), std::vector<std::string>{c.message});
        EXPECT_EQ(outcome->readyCount(), 0);
        EXPECT_EQ(outcome->threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
        // Without a tool nothing is made on disk; a folder made for a tool that failed goes with stop().
        EXPECT_EQ(fs::exists(t->outputDir()), c.tool.has_value());
        stopAndWaitForRemoval(*t);
    }
}

// Two listed segments are enough while the tool runs. Once it has ended, one is enough, because no
// more will come; a playlist without segments, or none at all, is then a failure. The exit status
// decides what is logged.
TEST_F(HLSTranscoderTest, ThePlaylistDecidesBetweenReadyAndFailed) {
    VirtualClock clock;
    const std::string one = "#EXTM3U\\n#EXTINF:4.000000,\\nseg_00000.m4s\\n";
    const std::string two = one + "#EXTINF:4.000000,\\nseg_00001.m4s\\n";
    struct Case {
        const char* name;
        std::optional<std::string> playlist;
        int status;
        std::string error;
        bool readyWhileRunning;
        bool readyAfterExit;
        std::string logLine;
    };
    const std::vector<Case> cases{
        {"two segments", two, 0, "", true, true, "Conversion finished"},
        {"one segment", one, 0, "", false, true, "Conversion finished"},
        {"an empty playlist", "", 0, "", false, false, "Conversion finished"},
        {"no playlist and an error", std::nullopt, 1, "in.mkv: Invalid data found when processing input\\n", false,
         false, "ffmpeg exited 1: in.mkv: Invalid data found when processing input\n"},
    };
    // The cases share one folder, so each needs a name of its own; the markers of an earlier case
    // would release a later tool at once.
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(n++);
        logStart = log().size();
        auto outcome = std::make_shared<Outcome>();
        auto t = startWith(fakeTool(name, c.playlist, c.status, c.error), outcome);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(started(name)); }));

        // Ten ticks while the tool still runs.
        clock.advance(3.0);
        // Moving the clock does not mean the report has arrived, since it is made on another
        // thread. The wait closes that gap before the count.
        if (c.readyWhileRunning) {
            ASSERT_TRUE(outcome->waitForCall());
        }
        EXPECT_EQ(outcome->readyCount(), c.readyWhileRunning ? 1 : 0);
        EXPECT_TRUE(outcome->failureList().empty());
        EXPECT_FALSE(t->finished());

        // Creating the file lets the tool leave its loop, write its error text and exit.
        std::ofstream(go(name)).close();
        // The end of the tool must be known before the clock moves on. Otherwise the next ticks
        // could still find it running, and the one-segment case would go on waiting for a second.
        ASSERT_TRUE(waitUntil([&] { return t->finished(); }));
        ASSERT_TRUE(waitForLog(c.logLine));
        // Ten ticks took 3 s, so one takes 0.3 s and this covers two.
        clock.advance(0.6);
        ASSERT_TRUE(outcome->waitForCall());
        // Ten more ticks, to show that the one report is not repeated or followed by its opposite.
        clock.advance(3.0);
        EXPECT_EQ(outcome->readyCount(), c.readyAfterExit ? 1 : 0);
        EXPECT_EQ(outcome->failureList(),
                  c.readyAfterExit ? std::vector<std::string>{} : std::vector<std::string>{"Couldn't convert this file for the TV."});
        EXPECT_NE(outcome->threads().front(), std::this_thread::get_id());
        // A clean end is logged as finished and not as an exit with a status.
        EXPECT_EQ(logged().find("ffmpeg exited 0"), std::string::npos);
        stopAndWaitForRemoval(*t, &clock);
    }
}

// The only segment listed is not enough while the tool runs, and the tool is never told to go on,
// so the time limit alone can end the wait.
TEST_F(HLSTranscoderTest, GivesUpAfterAMinuteWithoutTwoSegments) {
    VirtualClock clock;
    auto outcome = std::make_shared<Outcome>();
    auto t = startWith(fakeTool("slow", "#EXTINF:4.000000,\\nseg_00000.m4s\\n", 0), outcome, MediaRung{1280, 3000000});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(started("slow")); }));
    // At 0.3 s a tick this is 199 ticks, the last before the minute is full. The 0.9 s that follow
    // reach 60.6 s and cross it.
    clock.advance(59.7);
    EXPECT_EQ(outcome->calls(), 0);
    clock.advance(0.9);
    ASSERT_TRUE(outcome->waitForCall());
    EXPECT_EQ(outcome->failureList(), std::vector<std::string>{"Couldn't convert this file for the TV."});
    // A failure leaves the tool to its owner, who stops it.
    EXPECT_FALSE(t->finished());
    stopAndWaitForRemoval(*t, &clock);
    ASSERT_TRUE(waitForLog("Conversion finished"));
    // Stopping after a failure adds no second report.
    EXPECT_EQ(outcome->calls(), 1);
}

// Dropping the last pointer has to do the same as stop(): end the tool, report nothing more, and
// remove the folder after the delay.
TEST_F(HLSTranscoderTest, StopOrReleaseRightAfterStartEndsTheToolAndRemovesTheFolderLater) {
    VirtualClock clock;
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "stopped");
        const std::string name = release ? "released" : "stopped";
        logStart = log().size();
        auto outcome = std::make_shared<Outcome>();
        auto t = startWith(fakeTool(name, "#EXTINF:4,\\na\\n#EXTINF:4,\\nb\\n#EXTINF:4,\\nc\\n", 0), outcome);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(started(name)); }));
        // Copied now, because the converter itself is gone in the release case when the folder is
        // checked.
        const fs::path folder = t->outputDir();
        ASSERT_TRUE(fs::is_directory(folder));
        // Only the owner may read, write or enter the folder.
        EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);
        // In the logged command `-i` is followed directly by `-map`: the input path has been left
        // out, not shortened.
        EXPECT_NE(logged().find("Converting for TV playback: ffmpeg -hide_banner -loglevel error -nostdin -i "
                                "-map 0:V:0? -map 0:a:0? -c:v copy"),
                  std::string::npos)
            << logged();
        // File paths stay out of the log.
        EXPECT_EQ(logged().find(dir.path().string()), std::string::npos) << logged();

        if (release) {
            t.reset();
        } else {
            t->stop();
        }
        // The stand-in, like ffmpeg, answers the signal with an error status: that is still a stop.
        ASSERT_TRUE(waitForLog("Conversion finished"));
        EXPECT_EQ(logged().find("ffmpeg exited"), std::string::npos);
        if (t) {
            EXPECT_TRUE(t->finished());
        }
        // The two steps enclose the 2 s delay: at 1.9 s the folder must still be there, and at 2.1
        // s its removal is due.
        clock.advance(1.9);
        EXPECT_TRUE(fs::exists(folder));
        clock.advance(0.2);
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(folder); }));
        // The playlist listed three segments, yet nothing is reported after the stop.
        clock.advance(3.0);
        EXPECT_EQ(outcome->calls(), 0);
    }
}

TEST_F(HLSTranscoderTest, AToolDeafToTheTerminationSignalIsKilledAfterTheGrace) {
    VirtualClock clock;
    // Stuck on its input, it ignores the termination signal, like an ffmpeg reading a stalled mount.
    fs::path tool = dir.path() / "deaf";
    // An empty trap makes the shell ignore the signal, and the `sleep` it starts inherits that, so
    // only a kill can end the loop.
    std::ofstream(tool) << "#!/bin/sh\ntrap '' TERM\ntouch '" << started("deaf").string()
                        << "'\nwhile :; do sleep 1; done\n";
    ::chmod(tool.c_str(), 0755);
    auto outcome = std::make_shared<Outcome>();
    logStart = log().size();
    auto t = startWith(tool, outcome);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(started("deaf")); }));
    t->stop();
    // Half of the 2 s grace: the tool must still be running. The second step completes it.
    clock.advance(1.0);
    clock.settle();
    EXPECT_FALSE(t->finished());
    clock.advance(1.0);
    EXPECT_TRUE(waitUntil([&] { return t->finished(); }));
    EXPECT_TRUE(waitForLog("Conversion finished"));
    EXPECT_EQ(outcome->calls(), 0);
}

TEST_F(HLSTranscoderTest, AReleasedConverterLeavesNoToolAndNoThreadBehind) {
    // The converter's queue runs on this thread, so only the tool's watcher could be left over.
    auto runner = test::FakeRunner::make();
    fs::path tool = dir.path() / "deaf";
    // The script writes its own process number, which lets the test watch the process after the
    // converter is gone.
    std::ofstream(tool) << "#!/bin/sh\ntrap '' TERM\necho $$ > '" << started("deaf").string()
                        << "'\nwhile :; do sleep 1; done\n";
    ::chmod(tool.c_str(), 0755);
    ASSERT_TRUE(Process::run("/bin/true", {}));  // the spawner thread exists from here on
    // Counted after the spawner thread exists and before the converter does, so a surplus later on
    // belongs to the conversion.
    const size_t threadsBefore = test::threadCount();
    auto outcome = std::make_shared<Outcome>();
    logStart = log().size();
    auto t = HLSTranscoder::make([tool] { return std::optional<std::string>(tool.string()); }, runner);
    t->start(dir.path() / "in.mkv", probe("h264", {"ac3"}), 0, std::nullopt, 0, outcome->onReady(outcome),
             outcome->onFailed(outcome));
    // The shell creates the file before it writes the number. Waiting for the line break makes
    // sure the number is complete.
    ASSERT_TRUE(test::waitForText(started("deaf"), "\n", 60));
    const std::string pid = test::readText(started("deaf"));
    // Cuts off the line break. The entry under /proc remains for a killed process until its parent
    // has collected it, so its absence shows both.
    const fs::path entry = "/proc/" + pid.substr(0, pid.size() - 1);
    const fs::path folder = t->outputDir();

    t.reset();
    runner->advance(1.0);
    EXPECT_TRUE(fs::exists(entry));  // deaf to the termination signal, within the grace
    runner->advance(1.0);
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(entry); })) << "killed and reaped";
    EXPECT_TRUE(waitUntil([&] { return test::threadCount() <= threadsBefore; }))
        << test::threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(waitForLog("Conversion finished"));
    runner->advance(1.0);
    // No wait is needed here: the runner does the converter's queued work on this thread, inside
    // advance().
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(outcome->calls(), 0);
}

TEST_F(HLSTranscoderTest, FoldersAnEarlierRunLeftAreRemovedAtTheFirstConversion) {
    // Each test runs in a process of its own: this is the run's first conversion.
    test::TempDir tmp{"mira-hls-tmp-"};
    // Set before the start, so that the sweep looks in this folder and not in the system's
    // temporary one.
    env.set("TMPDIR", tmp.path());
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"Miravellon-HLS-crashed1", "Miravellon-Subs-crashed2", "Miravellon-Report-kept"}) {
        fs::create_directory(tmp.path() / name);
        std::ofstream(tmp.path() / name / "seg_00000.m4s") << "x";
        // Comes after the file is written, because creating a file inside a folder renews the
        // folder's own time.
        fs::last_write_time(tmp.path() / name, hourAgo);
    }
    fs::create_directory(tmp.path() / "Miravellon-HLS-justmade");  // maybe another run's, not marked yet

    auto outcome = std::make_shared<Outcome>();
    auto t = startWith(fakeTool("sweep", "#EXTINF:4,\\na\\n#EXTINF:4,\\nb\\n", 0), outcome);
    env.unset("TMPDIR");
    // Checked without a wait: the sweep is over when start() returns. It takes folders by prefix
    // and by age, so the hour-old report stays for its name and the fresh HLS folder for its time.
    EXPECT_FALSE(fs::exists(tmp.path() / "Miravellon-HLS-crashed1"));
    EXPECT_FALSE(fs::exists(tmp.path() / "Miravellon-Subs-crashed2"));
    EXPECT_TRUE(fs::exists(tmp.path() / "Miravellon-Report-kept"));
    EXPECT_TRUE(fs::exists(tmp.path() / "Miravellon-HLS-justmade"));
    EXPECT_TRUE(fs::is_directory(t->outputDir()));
    t->stop();
}

TEST_F(HLSTranscoderTest, ConvertsARealFileWithFfmpeg) {
    auto ffmpeg = MediaProbe::tool("ffmpeg");
    if (!ffmpeg || !MediaProbe::tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    // Nine seconds of MPEG-4 Part 2 video (not playable by the TV) and MP2 sound.
    const fs::path input = dir.path() / "clip.mkv";
    // Generates the clip from ffmpeg's own test picture and tone, so no media file has to be kept
    // with the tests.
    ASSERT_EQ(test::runProgram({*ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=25:duration=9", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=9", "-c:v", "mpeg4", "-c:a", "mp2",
                                "-y", input.string()},
                               nullptr, 120),
              0);
    auto clip = MediaProbe::probe(input);
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->videoCodec, "mpeg4");

    struct Case {
        const char* name;
        std::optional<MediaRung> rung;
        double startAt;
        double seconds;
    };
    // The first case scales 320 to 160 and keeps all 9 s. The second starts at 2.5 s and so should
    // leave 9 - 2.5 = 6.5 s; without a step the video is encoded all the same, as MPEG-4 Part 2 is
    // not copied.
    const std::vector<Case> cases{
        {"a quality step, scaled", MediaRung{160, 400000}, 0, 9},
        {"copy mode from 2.5 s, re-encoded", std::nullopt, 2.5, 6.5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logStart = log().size();
        auto outcome = std::make_shared<Outcome>();
        auto t = HLSTranscoder::make();
        t->start(input, *clip, 0, c.rung, c.startAt, outcome->onReady(outcome), outcome->onFailed(outcome));
        ASSERT_TRUE(outcome->waitForCall(240));
        ASSERT_EQ(outcome->readyCount(), 1) << ::testing::PrintToString(outcome->failureList()) << logged();
        // Read at the ready report, possibly with the tool still at work, so it is only a lower
        // bound for the final length.
        const double atReady = t->convertedSeconds();
        EXPECT_GT(atReady, 0);
        ASSERT_TRUE(waitUntil([&] { return t->finished(); }, 240));
        ASSERT_TRUE(waitForLog("Conversion finished")) << logged();
        EXPECT_GE(t->convertedSeconds(), atReady);
        // The second of tolerance allows for sound and picture that do not end exactly where the
        // clip does.
        EXPECT_NEAR(t->convertedSeconds(), c.seconds, 1.0);

        const fs::path folder = t->outputDir();
        EXPECT_TRUE(fs::exists(folder / "init.mp4"));
        EXPECT_TRUE(fs::exists(folder / "seg_00000.m4s"));
        expectH264AndAAC(folder);

        stopAndWaitForRemoval(*t);
    }
}

TEST_F(HLSTranscoderTest, CopyModeReencodesVideoThatFragmentedMP4CannotCarry) {
    auto ffmpeg = MediaProbe::tool("ffmpeg");
    if (!ffmpeg || !MediaProbe::tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    // A VP8 WebM with two sound tracks; the second is chosen, so it cannot play as it is.
    const fs::path input = dir.path() / "clip.webm";
    // Mapping the same tone twice yields two sound tracks, so index 1 names a real track and the
    // fallback to the first is not used.
    ASSERT_EQ(test::runProgram({*ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=3", "-map", "0:v", "-map", "1:a",
                                "-map", "1:a", "-c:v", "libvpx", "-b:v", "200k", "-c:a", "libvorbis", "-y",
                                input.string()},
                               nullptr, 120),
              0);
    auto clip = MediaProbe::probe(input);
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->videoCodec, "vp8");
    ASSERT_EQ(clip->audioTracks.size(), 2u);
    // Confirms the premise: with this track the file needs a conversion at all.
    ASSERT_FALSE(clip->playsDirectly(1));

    auto outcome = std::make_shared<Outcome>();
    auto t = HLSTranscoder::make();
    t->start(input, *clip, 1, std::nullopt, 0, outcome->onReady(outcome), outcome->onFailed(outcome));
    ASSERT_TRUE(outcome->waitForCall(240));
    ASSERT_EQ(outcome->readyCount(), 1) << ::testing::PrintToString(outcome->failureList()) << logged();
    ASSERT_TRUE(waitUntil([&] { return t->finished(); }, 240));
    // VP8 must have become H.264 although no quality step was given, and Vorbis must have become
    // AAC.
    expectH264AndAAC(t->outputDir());
    stopAndWaitForRemoval(*t);
}
