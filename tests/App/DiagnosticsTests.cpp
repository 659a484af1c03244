/*
 * Checks the problem report: its summary lines, the log tail below them with private parts masked,
 * the name of its file, and the way it is handed to a mail program or shown to the user. The
 * fixture runs a model with two TVs on a virtual clock, so dates and file names can be compared
 * exactly, while the log functions are tested on plain strings. The summary is checked by line
 * index, so a line added to it shifts the expectations of several tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "App/Diagnostics.h"
#include "Kit/Environment.h"
#include "ModelTestKit.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"
#include <fstream>
#include "Support/Product.h"

namespace mira {
namespace {

// Splits at each newline and keeps whatever follows the last one, so text ending in a newline
// yields a final empty entry. The line counts expected of a report depend on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    out.push_back(text.substr(start));
    return out;
}

class DiagnosticsTest : public test::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        clock = std::make_unique<VirtualClock>(1000.0, 1740852245.0);  // 2025-03-01T18:04:05Z
        makeModel();
        model->setDevices({den, attic});
    }
    // The clock is set up before the model and released after the base class has cleaned up, so
    // whatever still reads the time during cleanup gets the virtual one.
    void TearDown() override {
        ModelTest::TearDown();
        clock.reset();
    }
    std::unique_ptr<VirtualClock> clock;
    // One TV with a model name and one without, to cover both forms of the report's TV line.
    CastDevice den{"Den-TV", "Den", "Chromecast", Endpoint::hostPort("127.0.0.1", 8009), std::nullopt};
    CastDevice attic{"ip:127.0.0.2", "Attic", std::nullopt, Endpoint::hostPort("127.0.0.2", 8009), std::nullopt};
};

TEST_F(DiagnosticsTest, SummaryLines) {
    model->setSelectedDevice(den.id);
    model->setMode(CastMode::window);
    model->setMediaQuality(MediaQuality::p1080);
    model->setScreenPermission(true);
    model->setLastError("The TV stopped answering.");
    // The log text is passed in as an argument, so this report does not depend on the log file.
    auto report = lines(Diagnostics::reportText(*model, ""));
    ASSERT_EQ(report.size(), 12u);  // an empty log: the report ends with its heading
    EXPECT_EQ(report[0], "Miravellon problem report");
    EXPECT_EQ(report[1], "Date: 2025-03-01T18:04:05Z");
    EXPECT_EQ(report[2], "App: " + Product::version() + " (" + Product::build() + ")");
    // The rest of this line differs between computers, so only its start is compared.
    EXPECT_EQ(report[3].rfind("Computer: ", 0), 0u);
    EXPECT_EQ(report[4], "TV: Den (Chromecast)");
    EXPECT_EQ(report[5], "TVs found: 2");
    EXPECT_EQ(report[6], "Mode: window, video quality: p1080");
    EXPECT_EQ(report[7], "Screen Recording allowed: true");
    // Whether a converter is present depends on the computer, so both answers pass and any other
    // text fails.
    EXPECT_TRUE(report[8] == "Converter available: true" || report[8] == "Converter available: false");
    EXPECT_EQ(report[9], "Last message: The TV stopped answering.");
    EXPECT_EQ(report[10], "");
    EXPECT_EQ(report[11], "---- Recent log ----");
}

// The last message is lastError, failing that lastFailure, failing that none. A selected id that
// is not among the devices, such as Gone-TV, is reported like no selection.
TEST_F(DiagnosticsTest, TVAndLastMessageLines) {
    struct Case {
        std::optional<std::string> selected;
        std::optional<std::string> error, failure;
        std::string tvLine, messageLine;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, "TV: none selected (model unknown)", "Last message: none"},
        {"ip:127.0.0.2", std::nullopt, "Connection refused", "TV: Attic (model unknown)",
         "Last message: Connection refused"},
        {"Gone-TV", "Shown now", "Older", "TV: none selected (model unknown)", "Last message: Shown now"},
    };
    for (const auto& c : cases) {
        model->setSelectedDevice(c.selected);
        model->setLastError(c.error);
        model->setLastFailure(c.failure);
        auto report = lines(Diagnostics::reportText(*model, ""));
        EXPECT_EQ(report[4], c.tvLine);
        EXPECT_EQ(report[9], c.messageLine);
    }
}

TEST(ProblemReportLog, KeepsTheLast250UsefulLinesInOrder) {
    std::string log;
    std::vector<std::string> useful;
    // Every third line holds statistics: 100 of the 300, which leaves 200 useful ones.
    for (int i = 0; i < 300; ++i) {
        std::string line = "[10:00:00.000] " + std::string(i % 3 == 0 ? "stats: " : "step ") + std::to_string(i);
        if (i % 3 != 0) useful.push_back(line);
        log += line + "\n\n";  // empty lines are dropped
    }
    // Sound level lines are dropped as well, so this one is not added to the expected list.
    log += "[10:00:01.000] audio: level -20 dB\n";
    auto tail = Diagnostics::logTail(log);
    EXPECT_EQ(tail, useful);  // 200 remain: fewer than 250, all kept

    // Nothing here is to be dropped, so the limit alone decides: of 400 lines the last 250 begin
    // at number 150.
    std::string longLog;
    for (int i = 0; i < 400; ++i) longLog += "line " + std::to_string(i) + "\n";
    tail = Diagnostics::logTail(longLog);
    ASSERT_EQ(tail.size(), 250u);
    EXPECT_EQ(tail.front(), "line 150");
    EXPECT_EQ(tail.back(), "line 399");
}

// The home directory becomes ~, and an address keeps its scheme, host and port but loses its path.
// A name after Loading is masked when a bracketed note follows it; the name may contain brackets
// of its own, as in Film [2019] (cut).mkv, and must still disappear whole.
TEST(ProblemReportLog, Masking) {
    const std::string home = "/home/ann";
    for (auto [line, masked] : std::vector<std::pair<std::string, std::string>>{
             {"opened /home/ann/a and /home/ann/b", "opened ~/a and ~/b"},
             {"Loading Holiday.mkv [video h264]", "Loading <file> [video h264]"},
             {"Loading /home/ann/Films/Our Trip.mp4 [direct]", "Loading <file> [direct]"},
             {"Loading A.mkv [x] then Loading B.mkv [y]", "Loading <file> [x] then Loading B.mkv [y]"},
             {"Loading Holiday.mkv", "Loading Holiday.mkv"},
             {"nothing private here", "nothing private here"},
             // The media session's line: neither the name, nor the stream's token, nor its encoded name.
             {"Loading Our Trip.mkv [1080p, from 12 s] (video/mp4) from http://192.168.1.5:8090/Zq8xT2/Our%20Trip.mkv",
              "Loading <file> [1080p, from 12 s] (video/mp4) from http://192.168.1.5:8090/<file>"},
             {"Loading Film [2019] (cut).mkv [as is] (video/x-matroska) from http://10.0.0.2:8090/tok/Film%20%5B2019%5D",
              "Loading <file> [as is] (video/x-matroska) from http://10.0.0.2:8090/<file>"},
             {"fetched https://example.org/a/b?c=d then http://h:1", "fetched https://example.org/<file> then http://h:1"},
         })
        EXPECT_EQ(Diagnostics::redact(line, home), masked) << line;
    EXPECT_EQ(Diagnostics::redact("no home /x", ""), "no home /x");
}

TEST(ProblemReportFile, NamedAfterTheLocalMinute) {
    {
        // The C library keeps its own copy of the time zone. tzset() makes it read TZ again, once
        // after the change and once more after the block has restored the old value.
        test::ScopedEnvironment env{{"TZ", "UTC"}};
        ::tzset();
        EXPECT_EQ(Diagnostics::reportFileName(1740852245.0), "Miravellon-Report-2025-03-01-1804.txt");
    }
    ::tzset();
}

// Three desktops are played through: mail that works, no mail program, and a mail program that
// does not start. The last two end alike, with an alert giving the address and the file shown to
// the user.
TEST_F(DiagnosticsTest, SendingHandsTheFileToMailOrShowsIt) {
    test::ScopedEnvironment env;
    // Moves the temporary directory, where the report is written, into the test's own folder.
    env.set("TMPDIR", dir.path());
    struct Calls {
        // All callbacks add to this one list, so the sequence across them can be compared.
        std::vector<std::string> order;
        std::vector<std::string> to;
        std::string subject, body;
        std::vector<std::filesystem::path> attached, revealed;
    };
    for (auto [mailThere, mailStarts] : std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {true, false}}) {
        SCOPED_TRACE(std::to_string(mailThere) + std::to_string(mailStarts));
        Calls calls;
        Diagnostics::Desktop desktop;
        desktop.sendEvent = [&](const std::string& type, std::map<std::string, std::string> payload) {
            EXPECT_TRUE(payload.empty());
            calls.order.push_back(type);
        };
        // The value is copied under its own name, because C++17 does not let a lambda capture a
        // structured binding directly.
        desktop.mailAvailable = [&, mailThere = mailThere] { return mailThere; };
        desktop.compose = [&, mailStarts = mailStarts](auto& to, auto& subject, auto& body, auto& files) {
            calls.order.push_back("compose");
            calls.to = to;
            calls.subject = subject;
            calls.body = body;
            calls.attached = files;
            return mailStarts;
        };
        desktop.reveal = [&](const std::filesystem::path& f) {
            calls.order.push_back("reveal");
            calls.revealed.push_back(f);
        };
        model->dialogs.activate = [&] { calls.order.push_back("activate"); };
        model->dialogs.alert = [&](const std::string& message, const std::string& informative) {
            calls.order.push_back("alert");
            EXPECT_EQ(message, "Send this report to " + Diagnostics::supportAddress());
            EXPECT_NE(informative.find("No email app is set up"), std::string::npos);
        };
        Diagnostics::send(*model, desktop);

        // The virtual clock has not moved, so this gives the same name that send() used.
        auto file = dir.path() / Diagnostics::reportFileName(Dispatch::wallNow());
        // Other programs may log meanwhile: the summary is compared, the log tail only found.
        auto written = test::readText(file);
        auto summary = Diagnostics::reportText(*model, "");
        EXPECT_EQ(written.substr(0, summary.size()), summary);
        if (mailThere && mailStarts) {
            EXPECT_EQ(calls.order, (std::vector<std::string>{"report.sent", "activate", "compose"}));
            EXPECT_EQ(calls.to, std::vector<std::string>{Diagnostics::supportAddress()});
            EXPECT_EQ(calls.subject, "Miravellon problem report (" + Product::version() + ")");
            EXPECT_EQ(calls.body, "Please describe what happened, and which TV you were casting to:\n\n\n");
            EXPECT_EQ(calls.attached, std::vector<std::filesystem::path>{file});
        } else {
            std::vector<std::string> expected = {"report.sent", "activate", "alert", "reveal"};
            // The attempt to compose comes after activate and before the alert, hence the second
            // position.
            if (mailThere) expected.insert(expected.begin() + 2, "compose");  // a mail program that would not start
            EXPECT_EQ(calls.order, expected);
            EXPECT_EQ(calls.revealed, std::vector<std::filesystem::path>{file});
        }
    }
}

TEST_F(DiagnosticsTest, ReadsTheLogFileAsUtf8) {
    test::ScopedEnvironment env;
    // Only this process's own log, never the user's.
    env.set("XDG_STATE_HOME", dir.path());
    // The log keeps the file it first opened. If an earlier test in this process has logged, the
    // changed variable comes too late and the lines would go elsewhere.
    if (Log::fileURL().string().rfind(dir.path().string(), 0) != 0) GTEST_SKIP() << "the log was opened earlier";
    Log::info("Loading " + dir.path().string() + "/Holiday.mkv [direct]");
    auto report = lines(Diagnostics::reportText(*model));
    // The twelve lines of the summary and the one log line just written.
    ASSERT_EQ(report.size(), 13u);
    EXPECT_NE(report[12].find("] Loading <file> [direct]"), std::string::npos);

    // The byte 0xff cannot occur in UTF-8, so a single one spoils the whole file, including the
    // good line before it.
    std::ofstream(Log::fileURL(), std::ios::app) << "bad \xff byte\n";
    EXPECT_EQ(lines(Diagnostics::reportText(*model)).size(), 12u);  // not UTF-8: no tail at all
}

// The address serves as the mail's recipient and appears in the alert's text, so it is given
// without a scheme.
TEST(ProblemReportAddress, IsAPlainMailAddress) {
    std::string to = Diagnostics::supportAddress();
    EXPECT_EQ(to.find("mailto:"), std::string::npos);
    EXPECT_NE(to.find('@'), std::string::npos);
}

}  // namespace
}  // namespace mira
