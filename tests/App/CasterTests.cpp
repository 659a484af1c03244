/*
 * Runs the built caster as a child process against a fake TV and judges it from outside, by its
 * exit status, its printed text and log, and the messages and frames that the TV received. Bad
 * arguments must end with status 2, while a cast that is stopped or refused by the TV ends with 0.
 * Each cast runs under its own temporary home, so its log can be read without mixing with another
 * run. The timed cast also measures idle processor time, to tell a slow caster from a busy
 * machine.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "App/CommandLine.h"
#include "Kit/ChildProcess.h"
#include "Kit/FakeMirrorTV.h"
#include "Platform/Runtime/Dispatch.h"

using namespace mira;
using namespace mira::test;
using nlohmann::json;

namespace {

const std::string kProgram = std::string(MIRA_BINARY_DIR) + "/miravellon";

// A file that cannot be opened gives an empty string, so a failed read shows up in the caller's
// text checks.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The caster as a child process, its output in a file, its log under a private home, with
// debug lines on.
struct Caster {
    // Declared first because the output path and the child's environment are built from it.
    // Members are destroyed in reverse order, so the folder also outlasts the process object.
    TempDir home{"mira-caster-"};
    std::filesystem::path out = home.path() / "stdout.txt";
    std::unique_ptr<ChildProcess> process;

    explicit Caster(std::vector<std::string> args) {
        args.insert(args.begin(), kProgram);
        process = std::make_unique<ChildProcess>(
            args,
            std::map<std::string, std::string>{{"HOME", home.path().string()},
                                               {"XDG_STATE_HOME", (home.path() / "state").string()},
                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                               {"MIRAVELLON_DEBUG", "1"}},
            out);
    }
    // Reads the file anew on each call, so it can also be used while the caster is still running.
    std::string output() const { return readFile(out); }
    std::string logFile() const { return readFile(home.path() / "state" / "Miravellon" / "Miravellon.log"); }
};

// True while the last minute's load average stays below the number of cores.
// Idle time (in seconds of one core) of the cores this process may run on, summed from /proc/stat.
double idleCoreSeconds() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    // Zero on failure makes both readings equal, so the test sees no free cores and does not judge
    // the frame rate.
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
    std::ifstream in("/proc/stat");
    std::string line;
    double idle = 0;
    while (std::getline(in, line)) {
        int cpu = -1;
        unsigned long long user, nice, system, idleTicks, iowait;
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idleTicks,
                        &iowait) == 6 &&
            cpu >= 0 && CPU_ISSET(cpu, &mine))
            idle += double(idleTicks + iowait);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 500 idle ticks are 5 seconds of one
    // core.
    return idle / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(CommandLineCasterProcess, UsageLineAndExitStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    } cases[] = {
        {{"--cli"}, kCasterUsage},
        {{"--cli", "--host"}, kCasterUsage},
        {{"--cli", "--render-ui", "/tmp/x", "--fps", "30"}, kCasterUsage},
        {{"--cli", "--host", "127.0.0.1", "--fps", "0"}, "miravellon: --fps must be at least 1"},
        {{"--cli", "--host", "127.0.0.1", "--bitrate", "nan"},
         "miravellon: --bitrate must be a number of megabits per second above 0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(runProgram(argv, &out, 30), 2) << out;
        // A wrong value is explained on the first line, while missing or clashing options start
        // with the usage line itself. The usage must appear in both cases.
        EXPECT_EQ(out.substr(0, out.find('\n')), c.firstLine);
        EXPECT_NE(out.find(std::string(kCasterUsage) + "\n"), std::string::npos);
    }
}

TEST(CommandLineCasterAlone, CastsTheTestPatternForFiveSeconds) {
    TempDir dir;
    FakeMirrorTV::Options o;
    o.h264File = dir.path() / "received.h264";
    FakeMirrorTV tv(o);
    // Taken before the process is created, so it is never later than the caster's own start.
    double started = Dispatch::now();
    double idleBefore = idleCoreSeconds();
    Caster caster({"--cli", "--host", tv.host(), "--test-pattern", "--seconds", "5"});
    auto status = caster.process->wait(30);
    double exited = Dispatch::now();
    // Average number of idle cores during the run: 12 idle core seconds over 6 seconds of wall
    // time give 2.
    double freeCores = (idleCoreSeconds() - idleBefore) / (exited - started);
    ASSERT_TRUE(status) << caster.output();
    EXPECT_EQ(*status, 0) << caster.output();

    // The conversation, in order.
    std::vector<std::string> events = tv.events();
    // Status messages are dropped so that their number and position do not matter to the
    // comparison.
    std::erase(events, "RECEIVER_STATUS");
    EXPECT_EQ(events, (std::vector<std::string>{"CONNECT", "LAUNCH", "CONNECT", "OFFER", "ANSWER sent",
                                                "GET_CAPABILITIES", "STOP"}))
        << caster.output();

    // STOP at the deadline (counted from the caster's start, a little before its CONNECT),
    // and the exit about 0.6 s after the end.
    ASSERT_GT(tv.stopTime(), 0);
    // The two checks bracket the deadline: the first clock starts before the caster's own and so
    // must show over 5 s, the second starts at CONNECT, after it, and so must stay close to 5 s.
    EXPECT_GT(tv.stopTime() - started, 5.0);
    EXPECT_LT(tv.stopTime() - tv.eventTime("CONNECT"), 5.3);
    EXPECT_GT(exited - tv.stopTime(), 0.55);
    EXPECT_LT(exited - tv.stopTime(), 2.5);

    // Every frame sent arrives complete, and at least 90 % of the frames that streaming at
    // 60 fps should give. The rate is judged only when a whole core stayed idle all along (so
    // the caster had room and still fell short); on a machine busy with other work it is printed.
    size_t frames = tv.videoFrames().size();
    // Frame ids count from 0, so the highest id seen plus one is the number sent: a highest id of
    // 299 means 300 frames, of which at least 297 must be complete.
    int64_t sent = 0;
    for (const auto& p : tv.media()->packets())
        if (p.ssrc == tv.videoSsrc()) sent = std::max(sent, p.frameId + 1);
    EXPECT_GE(double(frames), 0.99 * double(sent));
    // Streaming is counted from the TV's answer, not from the launch. For 5 s of it, the 90 %
    // limit below is 270 frames.
    double streamed = tv.stopTime() - tv.answerTime();
    std::cout << "frames " << frames << " of " << sent << " sent in " << streamed << " s of streaming ("
              << double(frames) / streamed << " fps)\n";
    if (freeCores >= 1.0)
        EXPECT_GE(double(frames), 0.9 * 60 * streamed) << freeCores << " cores were idle";
    else
        std::cout << "only " << freeCores << " cores were idle: the frame rate is not judged\n";

    // What the TV recorded decodes without an error.
    std::string out;
    // With -xerror ffmpeg stops with a failing status at the first error, and the null output
    // discards the decoded pictures.
    int rc = runProgram({"ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", o.h264File.string(), "-f", "null",
                         "-"},
                        &out, 120);
    EXPECT_EQ(rc, 0) << out;
    std::string count;
    runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames,width,height", "-of", "csv=p=0", o.h264File.string()},
               &count, 120);
    // The first ten characters are the width and height with their commas; the frame count follows
    // from the eleventh on.
    EXPECT_EQ(count.substr(0, 10), "1920,1080,");
    // One frame fewer than the TV received is accepted.
    EXPECT_GE(std::atol(count.substr(10).c_str()), long(frames) - 1);

    // Stream keys never reach the log, not even in debug mode.
    json offer = tv.offer();
    std::string log = caster.logFile() + caster.output();
    // Finding this line proves that the log was really read; in an empty text the key search below
    // would pass without testing anything.
    EXPECT_NE(log.find("Streaming 1920x1080 @60fps"), std::string::npos) << log;
    for (const auto& s : offer["offer"]["supportedStreams"])
        for (const char* key : {"aesKey", "aesIvMask"}) EXPECT_EQ(log.find(s[key].get<std::string>()), std::string::npos);
}

TEST(CommandLineCasterProcess, ControlCSendsStopAndExitsZero) {
    FakeMirrorTV tv;
    Caster caster({"--cli", "--host", tv.host(), "--test-pattern", "--fps", "30", "--height", "480"});
    // Waiting for frames makes the signal hit a running cast, not the start-up. No --seconds is
    // given, so only the signal can end it.
    ASSERT_TRUE(tv.waitForVideoFrames(10, 20)) << caster.output();
    caster.process->signal(SIGINT);
    ASSERT_TRUE(tv.waitForEvent("STOP", 10));
    auto status = caster.process->wait(10);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // STOP must name the session that the TV launched.
    auto stop = tv.control().waitFor(CastNamespace::receiver, "STOP");
    EXPECT_EQ(json::parse(stop->payload)["sessionId"], FakeMirrorTV::kSessionId);
}

TEST(CommandLineCasterProcess, ARefusingTvEndsWithItsReasonAndExitZero) {
    // The setup function changes the options before the fake TV is built. The during function acts
    // on a running stream and is null where the TV's reply alone ends the cast.
    struct Case {
        const char* name;
        std::function<void(FakeMirrorTV::Options&)> setup;
        std::function<void(FakeMirrorTV&)> during;
        std::string reason;
    } cases[] = {
        {"launch error", [](auto& o) { o.launchReply = json{{"type", "LAUNCH_ERROR"}, {"reason", "NOT_ALLOWED"}}; },
         nullptr, "This TV can't show a computer screen. You can still play videos on it with Video File mode."},
        {"error answer",
         [](auto& o) {
             o.answer = [](const json&, uint16_t) {
                 return json{{"type", "ANSWER"}, {"result", "error"}, {"error", {{"description", "busy"}}}};
             };
         },
         nullptr, "TV rejected the stream: busy"},
        {"application closed", [](auto&) {}, [](FakeMirrorTV& tv) { tv.closeApplicationByClose(); },
         "Mirroring was closed on the TV"},
        {"no answer", [](auto& o) { o.answer = [](const json&, uint16_t) { return json(nullptr); }; }, nullptr,
         "The TV didn't accept the stream. Restart the TV and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMirrorTV::Options o;
        c.setup(o);
        FakeMirrorTV tv(o);
        Caster caster({"--cli", "--host", tv.host(), "--test-pattern", "--fps", "30", "--height", "360"});
        if (c.during) {
            // The application must be closed while pictures arrive, so that the caster meets the
            // close in mid-stream.
            ASSERT_TRUE(tv.waitForVideoFrames(5, 20)) << caster.output();
            c.during(tv);
        }
        // No time limit is passed to the caster, so it has to end by itself because of what the TV
        // did.
        auto status = caster.process->wait(30);
        ASSERT_TRUE(status) << caster.output();
        EXPECT_EQ(*status, 0);
        // The line break after the reason makes sure that nothing is appended to the message.
        EXPECT_NE(caster.output().find("Session ended: " + c.reason + "\n"), std::string::npos) << caster.output();
    }
}
