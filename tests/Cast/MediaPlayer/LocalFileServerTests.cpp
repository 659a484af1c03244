/*
 * Runs the file server on a real loopback port and checks what clients receive over their sockets.
 * Most tests put files in a temporary folder, make a server for one file or for an HLS folder, set
 * its options, start it, and compare the parsed reply with the expected status, headers and body.
 * Later tests hold connections open, with clients that read slowly, send nothing or outlast the
 * server, to check limits, shutdown and delivery reports. Where time matters, a FakeRunner takes
 * the place of the system scheduler, and the test itself must run it for the server to make
 * progress.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <thread>

#include "Cast/MediaPlayer/LocalFileServer.h"
#include "Kit/ChildProcess.h"
#include "Kit/FakeRunner.h"
#include "Kit/LoopbackClient.h"
#include "Kit/Wait.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {
namespace {

using test::FakeRunner;
using test::LoopbackClient;
using test::waitUntil;
namespace fs = std::filesystem;

// One response as a client saw it.
struct Reply {
    int status = 0;  // 0: no head arrived
    std::map<std::string, std::string> headers;
    std::string body;
    bool ended = false;
    std::string raw;
};

// Without a complete head the status stays 0 and the headers and body stay empty, which is how the
// tests recognise a connection closed unanswered. The raw text is kept in either case for checks
// on the exact status line.
Reply parseReply(const std::string& raw, bool ended) {
    Reply r;
    r.raw = raw;
    r.ended = ended;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return r;
    // The prefix "HTTP/1.1 " is nine characters long, so the three digits of the status start at
    // index 9.
    r.status = std::stoi(raw.substr(9, 3));
    size_t at = raw.find("\r\n") + 2;
    // The last header's line end is the first half of the blank line, so eol reaches end there and
    // the next step moves past it. A head with only a status line starts beyond end and skips the
    // loop. A repeated header keeps its last value.
    while (at < end) {
        size_t eol = raw.find("\r\n", at);
        std::string line = raw.substr(at, eol - at);
        size_t colon = line.find(": ");
        r.headers[line.substr(0, colon)] = colon == std::string::npos ? "" : line.substr(colon + 2);
        at = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// Reads until the server closes, which works because each answer ends its connection. The end is
// asked for only after the read, as reading is what discovers it.
Reply fetch(uint16_t port, const std::string& request) {
    LoopbackClient c(port);
    EXPECT_TRUE(c.connected()) << c.connectError();
    c.send(request);
    std::string raw = c.readToEnd();
    return parseReply(raw, c.ended());
}

// Each extra header must bring its own line end, because only the blank line is added after them.
// The target goes out as given, so a test can send "..", bad escapes or an unknown token.
std::string get(const std::string& target, const std::string& extraHeaders = "", const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// A recognisable byte for every offset, so a slice can be checked against its position.
char patternByte(uint64_t i) { return char((i * 7 + i / 251) & 0xFF); }

// Computes a slice from its offset alone, so a range can be checked without the whole file. The i
// / 251 term keeps the bytes from simply repeating every 256: offset 0 holds 0, but offset 256
// holds (1792 + 1) & 0xFF = 1.
std::string pattern(uint64_t first, uint64_t count) {
    std::string s(count, '\0');
    for (uint64_t i = 0; i < count; ++i) s[i] = patternByte(first + i);
    return s;
}

void writeFile(const fs::path& file, const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a server can open it. An existing file is emptied first.
    std::ofstream(file, std::ios::binary) << content;
}

// Starts the server and waits for its port; a server on a fake runner is run meanwhile.
uint16_t startAndWait(LocalFileServer& server, FakeRunner* runner = nullptr) {
    // The promise and the flag are shared with the callback, so they outlive this function if the
    // answer comes after the wait has given up. The flag lets only the first answer through, as
    // setting a promise twice throws.
    auto result = std::make_shared<std::promise<std::variant<uint16_t, Error>>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto future = result->get_future();
    server.start("127.0.0.1", [result, once](std::variant<uint16_t, Error> r) {
        if (!once->exchange(true)) result->set_value(std::move(r));
    });
    // A wait of zero seconds only asks whether the answer is in, so the runner can go on working
    // between two looks.
    auto ready = [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    if (runner ? !runner->runUntil(ready, 30) : future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return 0;
    auto r = future.get();
    // A start that fails is reported here, and the port 0 tells the caller to stop; no started
    // server has that port.
    if (auto* error = std::get_if<Error>(&r)) {
        ADD_FAILURE() << error->what();
        return 0;
    }
    return std::get<uint16_t>(r);
}

// Gives null when the server cannot be made, for instance because the file does not exist, so
// callers must check the pointer before they use it.
std::shared_ptr<LocalFileServer> serverFor(const fs::path& file,
                                           std::shared_ptr<Scheduler> scheduler = Scheduler::system()) {
    auto made = LocalFileServer::make(file, std::move(scheduler));
    auto* server = std::get_if<std::shared_ptr<LocalFileServer>>(&made);
    return server ? *server : nullptr;
}

// Waits until connecting is refused (the listening socket closes on the server's own thread).
bool refusedWithin(uint16_t port, double seconds) {
    return waitUntil(
        [port] {
            LoopbackClient c(port);
            // A reset means the socket closed during this very attempt: the next one tells.
            return !c.connected() && c.connectError() == ECONNREFUSED;
        },
        seconds);
}

// A plain connect to `address`:port; the error number, 0 when it connected.
int connectError(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The error number is saved before the socket is closed, because close may overwrite errno.
    int e = rc == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

// The server's delivery reports, as they come.
struct Deliveries {
    // Guards the list, since reports may arrive on the server's thread while the test reads them.
    std::mutex mu;
    std::vector<std::pair<int64_t, double>> reports;
};

// Call this before the server starts, so that the callback is in place for the first response. The
// callback shares ownership of the record, which therefore stays valid however long the server
// keeps it.
std::shared_ptr<Deliveries> recordDeliveries(LocalFileServer& server) {
    auto seen = std::make_shared<Deliveries>();
    server.onDelivered = [seen](int64_t bytes, double seconds) {
        std::lock_guard lk(seen->mu);
        seen->reports.emplace_back(bytes, seconds);
    };
    return seen;
}

// One name asked for after the token, and what must come back.
struct NameCase {
    std::string name;  // as written in the target
    int status;
    std::string type, body;
};

// Fetches each name over its own connection, under the server's real token. The names are already
// in their request form, so "seg%202.m4s" asks for "seg 2.m4s". The type is compared only for
// status 200, as a 404 carries none.
void expectAnswers(const LocalFileServer& server, std::span<const NameCase> cases) {
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = fetch(server.port(), get("/" + server.token() + "/" + c.name));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(r.headers["Content-Type"], c.type);
        }
    }
}

// Gives each test its own temporary folder, so file names can repeat between tests without
// meeting.
class FileServer : public ::testing::Test {
protected:
    test::TempDir dir{"mira-files-"};

    fs::path patternFile(const std::string& name, uint64_t size) {
        fs::path file = dir.path() / name;
        writeFile(file, pattern(0, size));
        return file;
    }
    // Growing an empty file gives a large one that reads as zeros without writing them, which
    // keeps the tests with 64 MiB files quick. Calling it again with the same name starts over
    // from an empty file.
    fs::path sparseFile(const std::string& name, uint64_t size) {
        fs::path file = dir.path() / name;
        writeFile(file, "");
        fs::resize_file(file, size);
        return file;
    }
    // A started single-file server, or null (the failure already reported).
    std::shared_ptr<LocalFileServer> serving(const fs::path& file) {
        auto server = serverFor(file);
        // A port of 0 means that the start failed.
        if (!server || !startAndWait(*server)) return nullptr;
        return server;
    }
};

TEST_F(FileServer, WholeFileWithItsHeadersThenTheConnectionCloses) {
    auto server = serving(patternFile("clip.mp4", 1000));
    ASSERT_TRUE(server);
    Reply r = fetch(server->port(), get(server->path()));
    EXPECT_EQ(r.status, 200);
    // The whole map is compared, so a header too many fails the test just as a missing one does.
    std::map<std::string, std::string> expected = {
        {"Connection", "close"},          {"Server", "Miravellon"},           {"Content-Type", "video/mp4"},
        {"Content-Length", "1000"},       {"Accept-Ranges", "bytes"},         {"Access-Control-Allow-Origin", "*"},
        {"Cache-Control", "no-store"},
    };
    EXPECT_EQ(r.headers, expected);
    EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(r.body, pattern(0, 1000));
    EXPECT_TRUE(r.ended);
}

TEST_F(FileServer, RangesOfAThousandByteFile) {
    struct Case {
        std::string header;
        int status;
        std::string contentRange;  // empty: none expected
        uint64_t first, last;      // of the body, when 200 or 206
    };
    // A suffix longer than the file is clamped to it but is still a partial answer: -5000 gives
    // 206 with bytes 0-999, not 200. Ignored range lines give 200 and the full body, and
    // well-formed ones without a byte in the file give 416. The start 18446744073709551616 is
    // 2^64, one more than 64 bits hold, and must not wrap round to 0.
    const Case cases[] = {
        {"Range: bytes=0-99", 206, "bytes 0-99/1000", 0, 99},
        {"Range: bytes=900-", 206, "bytes 900-999/1000", 900, 999},
        {"Range: bytes=-100", 206, "bytes 900-999/1000", 900, 999},
        {"Range: bytes=-5000", 206, "bytes 0-999/1000", 0, 999},
        {"Range: bytes=0-5000", 206, "bytes 0-999/1000", 0, 999},
        {"range: bytes=10-19", 206, "bytes 10-19/1000", 10, 19},
        {"RANGE:bytes=999-", 206, "bytes 999-999/1000", 999, 999},
        {"Range: bytes=0-1,5-6", 200, "", 0, 999},
        {"Range: bytes= 7 - 9", 200, "", 0, 999},    // not a valid range: ignored
        {"Range: items=0-3", 200, "", 0, 999},       // another unit: ignored
        {"Range: bytes=1000-", 416, "bytes */1000", 0, 0},
        {"Range: bytes=50-10", 416, "bytes */1000", 0, 0},
        {"Range: bytes=-0", 416, "bytes */1000", 0, 0},
        {"Range: bytes=18446744073709551616-", 416, "bytes */1000", 0, 0},
        {"Range: bytes=0-99999999999999999999999", 206, "bytes 0-999/1000", 0, 999},
    };
    auto server = serving(patternFile("clip.mp4", 1000));
    ASSERT_TRUE(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        Reply r = fetch(server->port(), get(server->path(), c.header + "\r\n"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.ended);
        if (c.contentRange.empty()) {
            EXPECT_EQ(r.headers.count("Content-Range"), 0u);
        } else {
            EXPECT_EQ(r.headers["Content-Range"], c.contentRange);
        }
        if (c.status == 416) {
            EXPECT_EQ(r.headers["Content-Length"], "0");
            EXPECT_EQ(r.body, "");
        } else {
            // Both ends are inclusive, hence the + 1: bytes 900-999 are 100 bytes.
            EXPECT_EQ(r.headers["Content-Length"], std::to_string(c.last - c.first + 1));
            EXPECT_EQ(r.body, pattern(c.first, c.last - c.first + 1));
        }
    }
}

TEST_F(FileServer, HeadGivesTheHeadOfGetAndNoBody) {
    auto server = serving(patternFile("song.mp3", 1000));
    ASSERT_TRUE(server);
    // The three cases cover the three kinds of answer: whole, partial and, as 5000 lies past the
    // 1000 bytes, unsatisfiable.
    for (std::string range : {"", "Range: bytes=0-99\r\n", "Range: bytes=5000-\r\n"}) {
        SCOPED_TRACE(range);
        Reply viaGet = fetch(server->port(), get(server->path(), range));
        Reply viaHead = fetch(server->port(), get(server->path(), range, "HEAD"));
        // Without this check two unanswered requests would both have status 0 and count as equal.
        EXPECT_NE(viaGet.status, 0);
        EXPECT_EQ(viaHead.status, viaGet.status);
        EXPECT_EQ(viaHead.headers, viaGet.headers);
        // Content-Length still announces the body that GET would send, although no byte of it
        // follows.
        EXPECT_EQ(viaHead.body, "");
        EXPECT_TRUE(viaHead.ended);
    }
}

TEST_F(FileServer, OtherMethodsAndOtherTokensGet404) {
    auto server = serving(patternFile("clip.mp4", 1000));
    ASSERT_TRUE(server);
    std::string own = "/" + server->token() + "/clip.mp4";
    // Methods are matched exactly, so "get" is as unknown as "POST". The token without a slash
    // after it is not enough either, even though the right token with an empty name does get the
    // file.
    const std::string requests[] = {
        get(own, "", "POST"),
        get(own, "", "get"),
        get(own, "", "OPTIONS"),
        get("/00000000-0000-0000-0000-000000000000/clip.mp4"),
        get("/" + server->token()),
        get("/"),
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        Reply r = fetch(server->port(), request);
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 404 Not Found\r\n"));
        std::map<std::string, std::string> expected = {
            {"Connection", "close"}, {"Server", "Miravellon"}, {"Content-Length", "0"}};
        EXPECT_EQ(r.headers, expected);
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(r.ended);
    }
}

TEST_F(FileServer, BrokenRequestsAreDroppedWithoutAnAnswer) {
    auto server = serving(patternFile("clip.mp4", 1000));
    ASSERT_TRUE(server);
    struct Case {
        std::string name, bytes;
        bool closeWrite;
    };
    // In each case the client must see the connection close without a single byte. Only the third
    // closes its sending side, since that is what tells the server that the rest of the head will
    // not come; in the others the server has to give up by itself. The last head passes 65536
    // bytes before any blank line, while the 60000-byte header after the loop stays below that.
    const Case cases[] = {
        {"one piece", "GET\r\n\r\n", false},
        {"empty request line", "\r\n\r\n", false},
        {"ended before the blank line", get(server->path()).substr(0, 20), true},
        {"head over 64 KiB", "GET " + server->path() + " HTTP/1.1\r\nX: " + std::string(70000, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client(server->port());
        client.send(c.bytes);
        if (c.closeWrite) client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), "");
        EXPECT_TRUE(client.ended());
    }
    // A long head within the limit is still answered.
    Reply r = fetch(server->port(), get(server->path(), "X: " + std::string(60000, 'a') + "\r\n"));
    EXPECT_EQ(r.status, 200);
}

TEST_F(FileServer, AnsweredEvenWhenTheHeadArrivesByteByByte) {
    auto server = serving(patternFile("clip.mp4", 1000));
    ASSERT_TRUE(server);
    LoopbackClient client(server->port());
    // Each character is sent on its own, so the blank line may be spread over several reads and
    // must still be found.
    for (char c : get(server->path(), "Range: bytes=1-2\r\n")) {
        client.send(std::string(1, c));
    }
    Reply r = parseReply(client.readToEnd(), client.ended());
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, pattern(1, 2));
}

TEST_F(FileServer, HLSFolderNames) {
    fs::path hls = dir.path() / "hls";
    fs::create_directory(hls);
    writeFile(hls / "index.m3u8", "#EXTM3U\n");
    writeFile(hls / "seg1.m4s", "segment");
    writeFile(hls / "seg 2.m4s", "second");
    writeFile(hls / ".hidden", "secret");
    // This file lies next to the served folder, so only a name that climbs out with ".." could
    // reach it.
    writeFile(dir.path() / "outside.m4s", "outside");
    fs::create_directory(hls / "sub.m4s");
    // Opening a pipe to read normally blocks until somebody opens it for writing. The 404 expected
    // for it below therefore also shows that such a name does not hold up the server.
    ASSERT_EQ(mkfifo((hls / "pipe.m4s").c_str(), 0600), 0);

    auto server = LocalFileServer::makeForHLS(hls);
    // The type reported for the folder as a whole differs from the Content-Type sent with the
    // playlist, which is chosen by file extension.
    EXPECT_EQ(server->contentType(), "application/x-mpegurl");
    EXPECT_EQ(server->fileURL(), hls / "index.m3u8");
    ASSERT_NE(startAndWait(*server), 0);
    EXPECT_EQ(server->path(), "/" + server->token() + "/index.m3u8");

    // Names are judged after decoding: %31 is the digit 1 and finds seg1.m4s, while %2F, %5C and
    // %00 turn into a slash, a backslash and a zero byte and are refused. A query is cut off
    // first. Names that pass but lead to nothing, to a folder or to a pipe get the same 404.
    const NameCase cases[] = {
        {"index.m3u8", 200, "application/vnd.apple.mpegurl", "#EXTM3U\n"},
        {"seg1.m4s", 200, "video/iso.segment", "segment"},
        {"seg1.m4s?t=1", 200, "video/iso.segment", "segment"},
        {"seg%31.m4s", 200, "video/iso.segment", "segment"},
        {"seg%202.m4s", 200, "video/iso.segment", "second"},
        {"../outside.m4s", 404, "", ""},
        {"..%2Foutside.m4s", 404, "", ""},
        {"..", 404, "", ""},
        {".hidden", 404, "", ""},
        {"", 404, "", ""},
        {"%zz", 404, "", ""},
        {"a%5C..%5Coutside.m4s", 404, "", ""},
        {"seg1.m4s%00", 404, "", ""},
        {"missing.m4s", 404, "", ""},
        {"sub.m4s", 404, "", ""},
        {"pipe.m4s", 404, "", ""},
    };
    expectAnswers(*server, cases);
}

TEST_F(FileServer, SingleFileServesAnyNameAndExtrasByTheirOwnType) {
    fs::path subtitles = dir.path() / "subs.vtt";
    writeFile(subtitles, "WEBVTT\n");
    auto server = serverFor(patternFile("Film.MKV", 300));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->contentType(), "video/x-matroska");
    // An extra is looked up by its name before the main file is considered. If its file is missing
    // the answer is 404, although a name that is not listed gets the main file.
    server->extras["sub-1.vtt"] = subtitles;
    server->extras["gone.vtt"] = dir.path() / "gone.vtt";
    ASSERT_NE(startAndWait(*server), 0);
    const NameCase cases[] = {
        {"Film.MKV", 200, "video/x-matroska", pattern(0, 300)},
        {"anything.txt", 200, "video/x-matroska", pattern(0, 300)},
        {"", 200, "video/x-matroska", pattern(0, 300)},
        {"sub-1.vtt", 200, "text/vtt", "WEBVTT\n"},
        {"sub-1.vtt?x", 200, "text/vtt", "WEBVTT\n"},
        {"gone.vtt", 404, "", ""},
    };
    expectAnswers(*server, cases);
}

TEST_F(FileServer, AFolderIsNeverServedAsTheFile) {
    fs::path folder = dir.path() / "movie.mp4";
    fs::create_directory(folder);
    // Making and starting the server succeeds for a folder, so the refusal has to come with each
    // request.
    auto server = serving(folder);
    ASSERT_TRUE(server);
    EXPECT_EQ(fetch(server->port(), get(server->path())).status, 404);
}

TEST_F(FileServer, AnEmptyFileIsSentWholeButNoRangeOfItExists) {
    auto server = serving(patternFile("empty.mp4", 0));
    ASSERT_TRUE(server);
    Reply whole = fetch(server->port(), get(server->path()));
    EXPECT_TRUE(whole.raw.starts_with("HTTP/1.1 200 OK\r\n")) << whole.raw;
    EXPECT_EQ(whole.headers["Content-Length"], "0");
    EXPECT_EQ(whole.body, "");
    EXPECT_TRUE(whole.ended);
    // An empty file has no first byte and no last one, so even an open range and a suffix are
    // unsatisfiable, and the size after the slash is 0.
    for (std::string range : {"Range: bytes=0-\r\n", "Range: bytes=-10\r\n"}) {
        SCOPED_TRACE(range);
        Reply r = fetch(server->port(), get(server->path(), range));
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(r.headers["Content-Range"], "bytes */0");
        EXPECT_EQ(r.headers["Content-Length"], "0");
        EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 416 Range Not Satisfiable\r\n"));
    }
}

TEST_F(FileServer, LinksAreNeverServedButAChosenLinkIsFollowedOnce) {
    fs::path hls = dir.path() / "hls";
    fs::create_directory(hls);
    writeFile(dir.path() / "secret.txt", "secret");
    writeFile(hls / "index.m3u8", "#EXTM3U\n");
    fs::create_symlink(dir.path() / "secret.txt", hls / "seg_00000.m4s");
    fs::create_symlink("/etc/passwd", hls / "passwd.m4s");
    auto server = LocalFileServer::makeForHLS(hls);
    // The extra is itself a link, so listing a path as an extra does not make the server follow
    // it.
    server->extras["sub.vtt"] = hls / "passwd.m4s";
    ASSERT_NE(startAndWait(*server), 0);
    const NameCase cases[] = {
        {"index.m3u8", 200, "application/vnd.apple.mpegurl", "#EXTM3U\n"},
        {"seg_00000.m4s", 404, "", ""},
        {"passwd.m4s", 404, "", ""},
        {"sub.vtt", 404, "", ""},
    };
    expectAnswers(*server, cases);

    // The user may pick a link: it is resolved when the server is made. A link put in the file's
    // place afterwards is not followed.
    fs::path movie = patternFile("movie.mp4", 100);
    // The request path keeps the name of the link, while the bytes come from the file it pointed
    // to when the server was made.
    fs::create_symlink(movie, dir.path() / "chosen.mp4");
    auto single = serving(dir.path() / "chosen.mp4");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->path(), "/" + single->token() + "/chosen.mp4");
    Reply r = fetch(single->port(), get(single->path()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, pattern(0, 100));
    // The file that the link resolved to is replaced, not the link, so this tests the path that
    // the server remembered.
    fs::remove(movie);
    fs::create_symlink(dir.path() / "secret.txt", movie);
    EXPECT_EQ(fetch(single->port(), get(single->path())).status, 404);
}

TEST_F(FileServer, ReportsDeliveriesAboveFourHundredThousandBytes) {
    struct Case {
        uint64_t size;
        std::string extraHeaders;
        int reports;
    };
    // The limit applies to the bytes of the response, not to the size of the file, and must be
    // exceeded: 0-399999 is exactly 400000 bytes and goes unreported, 0-400000 is one more and is
    // reported.
    const Case cases[] = {
        {400000, "", 0},
        {400001, "", 1},
        {1200000, "", 1},                                  // several chunks, one report
        {1200000, "Range: bytes=0-399999\r\n", 0},         // a small range of a large file
        {1200000, "Range: bytes=0-400000\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.extraHeaders);
        fs::path file = sparseFile("seg.m4s", c.size);
        auto server = LocalFileServer::makeForHLS(dir.path());
        auto seen = recordDeliveries(*server);
        ASSERT_NE(startAndWait(*server), 0);
        Reply r = fetch(server->port(), get("/" + server->token() + "/seg.m4s", c.extraHeaders));
        ASSERT_TRUE(r.ended);
        uint64_t length = std::stoull(r.headers["Content-Length"]);
        EXPECT_EQ(r.body.size(), length);
        // The report is made before the end of the stream is sent, so it is in by now.
        std::lock_guard lk(seen->mu);
        ASSERT_EQ(int(seen->reports.size()), c.reports);
        if (c.reports) {
            EXPECT_EQ(seen->reports[0].first, int64_t(length));
            EXPECT_GE(seen->reports[0].second, 0);
        }
    }
}

TEST_F(FileServer, AClientThatNeverReadsHoldsUpNobodyElse) {
    constexpr uint64_t size = 50ull << 20;
    // The file is zeros apart from these offsets, so a body that is shifted or mixed up shows.
    // Offset 12345678, for example, holds (86419746 + 49185) & 0xFF = 67. The first and last
    // offsets also cover both ends of the file.
    const uint64_t marks[] = {0, 12345678, size - 1};
    fs::path file = sparseFile("big.mp4", size);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        for (uint64_t at : marks) {
            f.seekp(std::streamoff(at));
            f.put(patternByte(at));
        }
    }
    auto server = serving(file);
    ASSERT_TRUE(server);
    // The small receive buffer fills almost at once and 50 MiB cannot fit in the buffers on the
    // way, so this response stays unfinished while the other client is served.
    LoopbackClient stuck(server->port(), 4096);
    stuck.send(get(server->path()));
    EXPECT_NE(stuck.read(17, 30), "");  // its answer began

    // Read as it arrives and checked on the way, without keeping 50 MB.
    LoopbackClient reader(server->port());
    reader.send(get(server->path()));
    std::string head = reader.read(4096, 30);
    size_t bodyStart = head.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    // Body bytes that arrived together with the head are the first piece; dropping them would move
    // every later offset.
    std::string piece = head.substr(bodyStart + 4);
    uint64_t offset = 0;
    int marksSeen = 0;
    while (!piece.empty()) {
        for (uint64_t at : marks) {
            // The piece covers offset up to but not including offset + size, so a mark on the
            // border of two pieces is counted once.
            if (at >= offset && at < offset + piece.size()) {
                EXPECT_EQ(piece[at - offset], patternByte(at));
                ++marksSeen;
            }
        }
        offset += piece.size();
        piece = reader.read(1 << 20, 60);
    }
    // An empty read also follows from a timeout, so the end of the stream is checked separately.
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(offset, size);
    EXPECT_EQ(marksSeen, 3);
}

TEST_F(FileServer, AFileThatShrinksWhileSentEndsTheResponse) {
    fs::path file = sparseFile("growing.mp4", 64u << 20);
    auto server = serving(file);
    ASSERT_TRUE(server);
    // Little is read before the file is cut, and 64 MiB is far more than the buffers take, so the
    // server is still in the middle of sending when the file changes.
    LoopbackClient client(server->port(), 4096);
    client.send(get(server->path()));
    std::string head = client.read(200, 30);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    fs::resize_file(file, 1u << 20);
    std::string rest = client.readToEnd(120);
    EXPECT_TRUE(client.ended());
    // The head has already promised 64 MiB. The server cannot take that back, so closing early is
    // the only way to tell the client that the body is incomplete.
    EXPECT_LT(head.size() + rest.size(), size_t(64u << 20));
    // The server goes on serving the file as it is now.
    Reply r = fetch(server->port(), get(server->path()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1u << 20);
}

TEST_F(FileServer, StoppingClosesEveryConnectionAndRefusesNewOnes) {
    fs::path file = sparseFile("movie.mp4", 64u << 20);
    auto server = serving(file);
    ASSERT_TRUE(server);
    uint16_t port = server->port();
    EXPECT_TRUE(server->isListening());
    LoopbackClient answering(port, 4096);
    answering.send(get(server->path()));
    std::string head = answering.read(100, 30);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    std::vector<std::unique_ptr<LoopbackClient>> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<LoopbackClient>(port));
    // One client being answered and five silent ones make six. Connections are accepted on the
    // server's side, so the count may lag behind the connects and has to be waited for.
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 6; }, 30));

    server->stop();
    EXPECT_FALSE(server->isListening());
    // The count drops to 0 as soon as stop returns, whereas the port may take a moment longer to
    // close, so that is waited for.
    EXPECT_EQ(server->openConnections(), 0u);
    EXPECT_TRUE(refusedWithin(port, 30));
    // Bytes that were already in the socket buffers can still arrive, so the test asks only that
    // the response is cut short, not that nothing more comes.
    EXPECT_LT(answering.readToEnd(120).size(), size_t(64u << 20));
    EXPECT_TRUE(answering.ended());
    for (auto& c : silent) {
        EXPECT_EQ(c->readToEnd(30), "");
        EXPECT_TRUE(c->ended());
    }
}

TEST_F(FileServer, ReleasingTheServerClosesItsPortAndCutsResponsesShort) {
    fs::path file = sparseFile("movie.mp4", 64u << 20);
    auto server = serving(file);
    ASSERT_TRUE(server);
    uint16_t port = server->port();
    LoopbackClient open(port, 4096);
    open.send(get(server->path()));
    ASSERT_NE(open.read(100, 30), "");
    // This drops the test's only reference while a response is under way. If the open connection
    // kept the server alive, the port would go on accepting.
    server.reset();
    EXPECT_TRUE(refusedWithin(port, 30));
    std::string rest = open.readToEnd(120);
    EXPECT_TRUE(open.ended());
    EXPECT_LT(rest.size(), size_t(64u << 20));
}

TEST_F(FileServer, CreationFailsWithTheFileSystemsError) {
    // A missing file is noticed when the server is made, before any start, and the system's error
    // number is passed on.
    auto made = LocalFileServer::make(dir.path() / "missing.mp4");
    auto* error = std::get_if<Error>(&made);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(error->domain, "LocalFileServer");
    EXPECT_NE(error->localizedDescription(), "");
}

TEST_F(FileServer, TokenIsFreshAndThePathIsPercentEncoded) {
    // The name has a space, a #, accented letters and a percent sign, which all need escaping, and
    // round brackets, which stay as they are.
    fs::path file = patternFile("My film #1 (été) 100%.mp4", 10);
    auto a = serverFor(file), b = serverFor(file);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->token(), b->token());
    ASSERT_EQ(a->token().size(), 36u);
    for (size_t i = 0; i < 36; ++i) {
        char c = a->token()[i];
        // The token has the 8-4-4-4-12 layout of a UUID in lower-case hex, which puts the dashes
        // at these four indexes.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(dash ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a->token();
    }
    // Before the start there is no port yet, but token and path are already fixed.
    EXPECT_EQ(a->port(), 0);
    EXPECT_EQ(a->path(), "/" + a->token() + "/My%20film%20%231%20(%C3%A9t%C3%A9)%20100%25.mp4");
}

TEST_F(FileServer, ListensOnlyOnTheAddressGiven) {
    auto server = serving(patternFile("clip.mp4", 10));
    ASSERT_TRUE(server);
    EXPECT_EQ(connectError("127.0.0.1", server->port()), 0);
    EXPECT_EQ(connectError("127.0.0.2", server->port()), ECONNREFUSED);

    auto other = serverFor(dir.path() / "clip.mp4");
    std::optional<std::variant<uint16_t, Error>> result;
    other->start("not an address", [&](std::variant<uint16_t, Error> r) { result = std::move(r); });
    ASSERT_TRUE(result);  // at once, on this thread
    EXPECT_TRUE(std::holds_alternative<Error>(*result));
}

TEST_F(FileServer, HeadsThatNeverComeAndPeersThatTakeNothingAreClosedInTime) {
    auto runner = FakeRunner::make();
    auto server = serverFor(sparseFile("movie.mp4", 64u << 20), runner);
    ASSERT_TRUE(server);
    // The head limit is far shorter than the idle limit, so the test can tell which of the two
    // closed a connection.
    server->limits.headSeconds = 5;
    server->limits.idleSeconds = 600;
    ASSERT_NE(startAndWait(*server, runner.get()), 0);

    LoopbackClient silent(server->port());
    LoopbackClient halfHead(server->port());
    halfHead.send("GET " + server->path() + " HTTP/1.1\r\n");
    LoopbackClient paused(server->port(), 4096);  // asks, then reads nothing: a paused TV
    paused.send(get(server->path()));
    std::string pausedHead;
    // Runs the server until all three connections are open and the paused client holds 100 bytes.
    // By then its answer has begun, so the head limit no longer applies to it. Each take asks only
    // for what is missing, so the client never reads further.
    ASSERT_TRUE(runner->runUntil([&] {
        pausedHead += paused.take(100 - pausedHead.size());
        return pausedHead.size() == 100 && server->openConnections() == 3;
    }));
    ASSERT_TRUE(pausedHead.starts_with("HTTP/1.1 200 OK")) << pausedHead;

    // At 4.9 seconds no head is overdue. The next step brings the clock to 5.1, past the limit of
    // 5, and closes the silent client and the one with half a head, leaving only the paused one.
    runner->advance(4.9);
    EXPECT_EQ(server->openConnections(), 3u);
    runner->advance(0.2);
    EXPECT_EQ(server->openConnections(), 1u);
    EXPECT_EQ(silent.readToEnd(30), "");
    EXPECT_TRUE(silent.ended());
    EXPECT_EQ(halfHead.readToEnd(30), "");
    EXPECT_TRUE(halfHead.ended());

    // The paused one stays for its idle time. The send buffers fill in real time first, so time
    // moves on by whole idle times until one passes with nothing more taken.
    runner->advance(300);
    EXPECT_EQ(server->openConnections(), 1u);
    EXPECT_TRUE(waitUntil(
        [&] {
            runner->advance(601);
            return server->openConnections() == 0;
        },
        30));
    // The paused client gets what the buffers held and then the end, well short of the file.
    EXPECT_LT(paused.readToEnd(60).size(), size_t(64u << 20));
    EXPECT_TRUE(paused.ended());
}

TEST_F(FileServer, ConnectionsThatAskNothingCannotCrowdOutTheTV) {
    auto server = serverFor(sparseFile("movie.mp4", 64u << 20));
    ASSERT_TRUE(server);
    // With room for four, the fifth to the tenth newcomer each push out the oldest idle
    // connection, which leaves the last four of the ten.
    server->limits.connections = 4;
    ASSERT_NE(startAndWait(*server), 0);
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<LoopbackClient>(server->port()));
    ASSERT_TRUE(waitUntil([&] { return server->openConnections() == 4; }, 30));
    // Each newcomer pushed out the oldest idle one: the first six are gone already.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(idle[size_t(i)]->readToEnd(30), "");
        EXPECT_TRUE(idle[size_t(i)]->ended());
    }
    // The server is full of idle connections at this moment, yet a client with a real request gets
    // in and is answered.
    Reply r = fetch(server->port(), get(server->path(), "Range: bytes=0-9\r\n"));
    EXPECT_EQ(r.status, 206);

    // Four responses under way fill the server: a fifth connection is turned away, unanswered.
    std::vector<std::unique_ptr<LoopbackClient>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<LoopbackClient>(server->port(), 4096));
        busy.back()->send(get(server->path()));
        // Waiting for the head makes sure that this response has begun before the next client
        // connects; a connection that has not yet asked for anything could be pushed out.
        ASSERT_TRUE(busy.back()->read(100, 30).starts_with("HTTP/1.1 200 OK"));
    }
    Reply refused = fetch(server->port(), get(server->path()));
    // Status 0 together with an ended stream means closed without a head. Responses under way are
    // not sacrificed for a newcomer as idle connections are.
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(server->openConnections(), 4u);
}

TEST_F(FileServer, ADeliveryIsTimedUntilTheClientHasTheLastByte) {
    // Well above the 400000 bytes from which a delivery is reported, and large enough to leave a
    // good part unread when the client stops.
    constexpr uint64_t size = 1500000;
    sparseFile("seg.m4s", size);
    auto runner = FakeRunner::make();
    auto server = LocalFileServer::makeForHLS(dir.path(), runner);
    auto seen = recordDeliveries(*server);
    ASSERT_NE(startAndWait(*server, runner.get()), 0);
    // A client with a small receive buffer takes most of the body, then stops reading for a while:
    // the last bytes wait in this computer's send buffer, which is not the client having them. It
    // reads in small steps, so it never takes more than it means to while the server refills.
    LoopbackClient client(server->port(), 32 * 1024);
    client.send(get("/" + server->token() + "/seg.m4s"));
    std::string received;
    // The first stage stops after 1100000 received bytes, with the response head included in that
    // count.
    const size_t stopAt = size - 400000;
    ASSERT_TRUE(runner->runUntil([&] {
        // The smaller of the two sizes keeps the last step from going past stopAt. The check for
        // an ended client below makes a dropped connection stop the wait early.
        if (received.size() < stopAt) received += client.take(std::min<size_t>(8 * 1024, stopAt - received.size()));
        return received.size() >= stopAt || client.ended();
    }));
    // What is left may not all fit in the kernel's buffers (a loaded machine sends smaller
    // segments, which hold less): read a little at a time until the server has written the last
    // byte, so the buffers stay full and the client still lacks the end.
    ASSERT_TRUE(runner->runUntil([&] {
        // Asked before the next read: once the server has written everything and only waits for
        // the peer, taking more could hand the client its last byte too early.
        if (server->awaitingPeer() == 1) return true;
        received += client.take(8 * 1024);
        return false;
    })) << received.size() << " bytes received";
    // Only the fake clock moves. The server has nothing left to write, but the client still lacks
    // the end, so no report may exist yet.
    runner->advance(1.2);
    {
        std::lock_guard lk(seen->mu);
        EXPECT_TRUE(seen->reports.empty());
    }
    ASSERT_TRUE(runner->runUntil(
        [&] {
            received += client.take();
            return client.ended();
        },
        60));
    Reply r = parseReply(received, client.ended());
    ASSERT_EQ(r.body.size(), size);
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->reports.size(), 1u);
    EXPECT_EQ(seen->reports[0].first, int64_t(size));
    // The 1.2 seconds of pause must be part of the measured time. A clock stopped at the last
    // write would leave them out and make the network look faster than it is.
    EXPECT_GE(seen->reports[0].second, 1.2);
}

TEST(LocalFileServerTypes, ByExtensionInAnyCase) {
    // Several extensions share a type: .m4v and .mov are sent as video/mp4, .aac as audio/mp4 and
    // .opus as audio/ogg. An unknown extension and a missing one both fall back to
    // application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp4", "video/mp4"},   {"a.M4V", "video/mp4"},       {"a.mov", "video/mp4"},
        {"a.webm", "video/webm"}, {"a.mkv", "video/x-matroska"}, {"a.mp3", "audio/mpeg"},
        {"a.m4a", "audio/mp4"},   {"a.aac", "audio/mp4"},       {"a.wav", "audio/wav"},
        {"a.flac", "audio/flac"}, {"a.ogg", "audio/ogg"},       {"a.opus", "audio/ogg"},
        {"a.jpg", "image/jpeg"},  {"a.JPEG", "image/jpeg"},     {"a.png", "image/png"},
        {"a.gif", "image/gif"},   {"a.webp", "image/webp"},     {"index.m3u8", "application/vnd.apple.mpegurl"},
        {"s.m4s", "video/iso.segment"}, {"s.vtt", "text/vtt"},  {"clip.ts", "video/mp2t"},
        {"x.unknown", "application/octet-stream"}, {"noextension", "application/octet-stream"},
    };
    for (auto [name, type] : cases) EXPECT_EQ(LocalFileServer::mimeType(name), type) << name;
}

}  // namespace

TEST_F(FileServer, PlaylistsOfAnHLSFolderAreRewrittenBeforeTheyAreSent) {
    fs::path hls = dir.path() / "hls";
    fs::create_directory(hls);
    writeFile(hls / "index.m3u8", "#EXTM3U\nseg1.m4s\n");
    writeFile(hls / "seg1.m4s", "segment");
    auto server = LocalFileServer::makeForHLS(hls);
    // The filter gets the whole playlist text and its result is what goes out. It is set before
    // the start, so the first request already sees it. The segment below comes back unchanged, as
    // only playlists pass through it.
    server->playlistFilter = [](std::string p) { return p + "#EXT-X-ENDLIST\n"; };
    ASSERT_NE(startAndWait(*server), 0);
    const NameCase cases[] = {
        {"index.m3u8", 200, "application/vnd.apple.mpegurl", "#EXTM3U\nseg1.m4s\n#EXT-X-ENDLIST\n"},
        {"seg1.m4s", 200, "video/iso.segment", "segment"},
    };
    expectAnswers(*server, cases);
    // Lengths and ranges are those of what is sent.
    Reply r = fetch(server->port(), get(server->path(), "Range: bytes=17-\r\n"));
    // The playlist on disk has 17 bytes and the filter adds 15, 32 in all. The range from 17 on
    // therefore lies entirely in the added text; measured against the file on disk it would miss
    // and give 416.
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers["Content-Range"], "bytes 17-31/32");
    EXPECT_EQ(r.body, "#EXT-X-ENDLIST\n");
}

}  // namespace mira
