#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

using namespace mira;
using test::TempDir;

namespace {
// The log path and its time zone are fixed at first use, so each scenario runs in a fresh process
// with its own HOME, XDG_STATE_HOME and TZ.
struct ChildRun {
    int status;
    std::string out;
};
ChildRun logChild(const std::string& mode, const std::map<std::string, std::string>& env) {
    auto all = env;
    all["MIRA_LOG_MODE"] = mode;
    all["TZ"] = "UTC";
    ChildRun r;
    r.status = test::runProgram(test::selfTestArgv("LogChild.DISABLED_Write"), all, &r.out, 120);
    return r;
}

constexpr int kThreads = 8, kLines = 200;  // about 5.4 MB: the file is rotated once on the way
}  // namespace

// Runs only inside logChild().
TEST(LogChild, DISABLED_Write) {
    std::string mode = std::getenv("MIRA_LOG_MODE") ? std::getenv("MIRA_LOG_MODE") : "";
    if (mode == "stamp") {
        VirtualClock vc(100.0, 1704186303.007);  // 2024-01-02 09:05:03.007 UTC
        Log::info("x");
        vc.advance(3600 * 5 + 0.993);
        Log::info("Connected to Living Room TV");
    } else if (mode == "threads") {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // Long lines make a torn write likely if a line were written in pieces.
                std::string filler(3000 + t * 100, char('a' + t));
                for (int i = 0; i < kLines; ++i)
                    Log::info("T" + std::to_string(t) + " " + std::to_string(i) + " " + filler);
            });
        for (auto& th : threads) th.join();
    } else if (mode == "hostile") {
        Log::info("Unknown message: " + std::string(1 << 20, 'x'));
        Log::info("name\n[12:00:00.000] Mac speakers restored\r\x1b[31m red\r\n");
    } else if (mode == "flood") {
        // About 2.5 times the file's bound, in lines a TV could cause.
        std::string payload(Log::maxMessageBytes * 4, 'y');
        for (int i = 0; i < int(Log::maxFileBytes * 5 / 2 / Log::maxMessageBytes); ++i)
            Log::info("webrtc msg " + std::to_string(i) + " " + payload);
        Log::info("last line");
    } else if (mode == "plain") {
        Log::info("still printed");
        Log::info(std::string("bad \xff\xfe utf8"));
        Log::info("after");
    }
}

TEST(Log, LinesCarryLocalTimeOnStdoutAndAtTheEndOfTheFile) {
    TempDir home;
    auto state = home.path() / "state";
    auto log = state / "Miravellon" / "Miravellon.log";
    ChildRun r = logChild("stamp", {{"HOME", home.path()}, {"XDG_STATE_HOME", state}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[09:05:03.007] x\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[14:05:04.000] Connected to Living Room TV\n"), std::string::npos) << r.out;
    // The folder is created; the file holds exactly the two lines.
    EXPECT_EQ(test::readText(log), "[09:05:03.007] x\n[14:05:04.000] Connected to Living Room TV\n");

    // A second run appends after the old content.
    ChildRun again = logChild("stamp", {{"HOME", home.path()}, {"XDG_STATE_HOME", state}});
    ASSERT_EQ(again.status, 0);
    std::string content = test::readText(log);
    EXPECT_EQ(content.size(), 2 * std::string("[09:05:03.007] x\n[14:05:04.000] Connected to Living Room TV\n").size());
}

TEST(Log, DefaultsToTheHomeStateFolderAndSkipsTheFileWhenItCannotBeMade) {
    TempDir home;
    ChildRun r = logChild("plain", {{"HOME", home.path()}, {"XDG_STATE_HOME", ""}});
    ASSERT_EQ(r.status, 0);
    auto log = home.path() / ".local" / "state" / "Miravellon" / "Miravellon.log";
    std::string content = test::readText(log);
    EXPECT_NE(content.find("] still printed\n"), std::string::npos);
    EXPECT_NE(content.find("] after\n"), std::string::npos);
    EXPECT_EQ(content.find("bad"), std::string::npos);  // not valid UTF-8: printed only
    EXPECT_NE(r.out.find("bad"), std::string::npos);

    // A state folder that cannot exist (under a plain file): standard output still works.
    std::ofstream(home.path() / "file") << "x";
    ChildRun blocked = logChild("plain", {{"HOME", home.path()}, {"XDG_STATE_HOME", home.path() / "file" / "state"}});
    EXPECT_EQ(blocked.status, 0);
    EXPECT_NE(blocked.out.find("] still printed\n"), std::string::npos);
    EXPECT_NE(blocked.out.find("] after\n"), std::string::npos);
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
    TempDir home;
    auto state = home.path() / "state";
    ChildRun r = logChild("threads", {{"HOME", home.path()}, {"XDG_STATE_HOME", state}});
    ASSERT_EQ(r.status, 0);
    std::regex line(R"(\[\d\d:\d\d:\d\d\.\d{3}\] T(\d) (\d+) ([a-z]+))");
    auto log = state / "Miravellon" / "Miravellon.log";
    auto old = log;
    old += ".1";
    for (const std::string& text : {test::readText(old) + test::readText(log), r.out}) {
        std::istringstream in(text);
        std::string l;
        std::map<int, int> perThread;
        int count = 0;
        while (std::getline(in, l)) {
            if (l.rfind("[", 0) != 0 || l.find("] T") == std::string::npos) continue;  // gtest's own lines
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
            int t = std::stoi(m[1]);
            EXPECT_EQ(std::stoi(m[2]), perThread[t]++);  // each thread's lines stay in order
            EXPECT_EQ(m[3].str(), std::string(3000 + t * 100, char('a' + t)));
            ++count;
        }
        EXPECT_EQ(count, kThreads * kLines);
    }
}

TEST(Log, TextFromOutsideIsCutAndCannotForgeLines) {
    TempDir home;
    auto state = home.path() / "state";
    ChildRun r = logChild("hostile", {{"HOME", home.path()}, {"XDG_STATE_HOME", state}});
    ASSERT_EQ(r.status, 0);
    std::string file = test::readText(state / "Miravellon" / "Miravellon.log");
    for (const std::string& text : {file, r.out}) {
        auto start = text.find("] Unknown message: ");
        ASSERT_NE(start, std::string::npos);
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        EXPECT_LE(line.size(), Log::maxMessageBytes + 60);
        EXPECT_NE(line.find("\u2026 (" + std::to_string((1 << 20) + 17 - Log::maxMessageBytes) + " more bytes not logged)"),
                  std::string::npos)
            << line.substr(line.size() - 80);
        // One line, its breaks and escape shown, not obeyed.
        EXPECT_NE(text.find("] name\\n[12:00:00.000] Mac speakers restored\\r?[31m red\n"), std::string::npos);
    }
    EXPECT_LT(file.size(), 2 * Log::maxMessageBytes);
}

TEST(Log, TheFileIsBoundedWithOneOldCopy) {
    TempDir home;
    auto state = home.path() / "state";
    auto log = state / "Miravellon" / "Miravellon.log";
    auto old = log;
    old += ".1";
    // An oversized log of an earlier version is moved aside at the first line.
    std::filesystem::create_directories(log.parent_path());
    std::ofstream(log) << std::string(Log::maxFileBytes + 100, 'o') << "\n";
    ChildRun r = logChild("flood", {{"HOME", home.path()}, {"XDG_STATE_HOME", state}});
    ASSERT_EQ(r.status, 0);
    auto size = std::filesystem::file_size(log), oldSize = std::filesystem::file_size(old);
    EXPECT_LE(size, Log::maxFileBytes);
    EXPECT_LE(oldSize, Log::maxFileBytes);
    EXPECT_GT(size + oldSize, Log::maxFileBytes / 2);
    std::string current = test::readText(log);
    EXPECT_EQ(current.substr(current.size() - 10), "last line\n");
    EXPECT_EQ(test::readText(old).find("ooo"), std::string::npos);  // the earlier version's log is gone
    // Nothing else is kept beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(log.parent_path()), {}), 2);
}
