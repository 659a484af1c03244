/*
 * Checks the media player from the JSON it exchanges with the TV up to whole sessions against a
 * fake TV. The early tests call pure functions with tables of cases. A session test builds a
 * session, attaches a Reports collector before start(), waits for reports or for messages the fake
 * TV recorded, and at the end checks that the channel closed and the session was freed. When
 * Reports holds a FakeRunner, the session's work runs in virtual time on the test's thread and
 * moves on only while the test waits or advances it; otherwise real queues and real time are used.
 * Conversions are done by the real ffmpeg or by a shell script standing in for it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "Cast/MediaPlayer/MediaMessages.h"
#include "Cast/MediaPlayer/MediaPlayerSession.h"
#include "Kit/ChildProcess.h"
#include "Kit/FakeMediaTV.h"
#include "Kit/FakeRunner.h"
#include "Kit/LoopbackClient.h"
#include "Kit/Wait.h"
#include "Platform/Net/HttpClient.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Process.h"

using namespace mira;
using namespace mira::test;
using nlohmann::json;
using State = MediaPlayerSession::Status::State;

// ---- What is said to the TV ----

TEST(MediaMessages, ReceiverRequestsCarryTheirIds) {
    EXPECT_EQ(MediaMessages::launch(101), (json{{"type", "LAUNCH"}, {"appId", "CC1AD845"}, {"requestId", 101}}));
    EXPECT_EQ(MediaMessages::getStatus(104), (json{{"type", "GET_STATUS"}, {"requestId", 104}}));
    EXPECT_EQ(MediaMessages::stop("s-1", 105), (json{{"type", "STOP"}, {"sessionId", "s-1"}, {"requestId", 105}}));
    // The path arrives percent-encoded and must not be encoded again: %20 stays %20.
    EXPECT_EQ(MediaMessages::streamURL("192.168.1.20", 49152, "/tok/a%20b.mp4"), "http://192.168.1.20:49152/tok/a%20b.mp4");
}

TEST(MediaMessages, LoadByKindOfStream) {
    struct Case {
        const char* name;
        MediaMessages::Load load;
        int metadataType;
        std::optional<double> duration;  // absent: no "duration" key
    };
    auto make = [](std::string type, bool hls, double duration, double offset, double currentTime) {
        MediaMessages::Load l;
        l.url = "http://10.0.0.2:5000/t/x";
        l.contentType = std::move(type);
        l.title = "Clip";
        l.hls = hls;
        l.duration = duration;
        l.offset = offset;
        l.currentTime = currentTime;
        l.requestId = 102;
        return l;
    };
    // A file served as it is resumes through currentTime and carries no duration. A conversion
    // from 600 s already begins there, so its currentTime is 0 and its duration is what remains:
    // 3600 - 600 = 3000. With an unknown length, or nothing remaining (600 - 600), the key is left
    // out rather than sent as 0.
    const Case cases[] = {
        {"direct restart at 600 s", make("video/mp4", false, 3600, 0, 600), 0, std::nullopt},
        {"photo", make("image/jpeg", false, 0, 0, 0), 4, std::nullopt},
        {"HLS restart at 600 s of 3600 s", make("application/x-mpegurl", true, 3600, 600, 0), 0, 3000.0},
        {"HLS of unknown length", make("application/x-mpegurl", true, 0, 0, 0), 0, std::nullopt},
        {"HLS starting at the end", make("application/x-mpegurl", true, 600, 600, 0), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json m = MediaMessages::load(c.load);
        EXPECT_EQ(m["type"], "LOAD");
        EXPECT_EQ(m["requestId"], 102);
        EXPECT_EQ(m["autoplay"], true);
        EXPECT_EQ(m["currentTime"], c.load.currentTime);
        EXPECT_EQ(m["activeTrackIds"], json::array());
        const json& media = m["media"];
        EXPECT_EQ(media["contentId"], c.load.url);
        EXPECT_EQ(media["contentUrl"], c.load.url);
        EXPECT_EQ(media["contentType"], c.load.contentType);
        EXPECT_EQ(media["streamType"], "BUFFERED");
        EXPECT_EQ(media["metadata"], (json{{"metadataType", c.metadataType}, {"title", "Clip"}}));
        // The segment format keys go with HLS alone; a direct file or a photo must not carry them.
        EXPECT_EQ(media.contains("hlsSegmentFormat"), c.load.hls);
        EXPECT_EQ(media.contains("hlsVideoSegmentFormat"), c.load.hls);
        if (c.load.hls) {
            EXPECT_EQ(media["hlsSegmentFormat"], "fmp4");
        }
        ASSERT_EQ(media.contains("duration"), c.duration.has_value());
        if (c.duration) {
            EXPECT_DOUBLE_EQ(media["duration"].get<double>(), *c.duration);
        }
        // Without subtitles the `tracks` key is missing altogether, while activeTrackIds above is
        // still sent as an empty array.
        EXPECT_FALSE(media.contains("tracks"));
    }
}

// ---- What is read from the TV ----

TEST(MediaMessages, ReceiverStatusFindsTheMediaReceiver) {
    json app = {{"appId", "CC1AD845"}, {"transportId", "t-9"}, {"sessionId", "s-9"}};
    json other = {{"appId", "E8C28D3C"}, {"transportId", "t-1"}};
    struct Case {
        const char* name;
        json payload;
        bool readable, found;
        std::optional<std::string> transportId, sessionId;
    };
    // A readable status without the receiver says that the player isn't there; a malformed one
    // says nothing either way, so the two must stay apart. One entry that isn't an object spoils
    // the whole list, even with the receiver listed before it. Ids of a wrong type only come out
    // empty and the receiver still counts as found.
    const Case cases[] = {
        {"listed after another", {{"status", {{"applications", {other, app}}}}}, true, true, "t-9", "s-9"},
        {"only other applications", {{"status", {{"applications", {other}}}}}, true, false, {}, {}},
        {"no application list", {{"status", {{"volume", 1}}}}, true, false, {}, {}},
        {"ids of another type",
         {{"status", {{"applications", {{{"appId", "CC1AD845"}, {"transportId", 3}, {"sessionId", nullptr}}}}}}},
         true, true, {}, {}},
        {"appId of another type", {{"status", {{"applications", {{{"appId", 1}}}}}}}, true, false, {}, {}},
        {"no status", {{"type", "RECEIVER_STATUS"}}, false, false, {}, {}},
        {"status of another shape", {{"status", json::array()}}, false, false, {}, {}},
        {"application list of another shape", {{"status", {{"applications", "none"}}}}, false, false, {}, {}},
        {"an application that is not an object", {{"status", {{"applications", {app, 5}}}}}, false, false, {}, {}},
        {"not an object", json::array({1}), false, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = MediaMessages::readReceiverStatus(c.payload);
        EXPECT_EQ(r.kind != ReceiverApps::Kind::malformed, c.readable);
        EXPECT_EQ(r.kind == ReceiverApps::Kind::present, c.found);
        EXPECT_EQ(r.transportId, c.transportId);
        EXPECT_EQ(r.sessionId, c.sessionId);
    }
}

TEST(MediaMessages, MediaStatusReadsTheFirstEntry) {
    // json::array keeps the single entry wrapped in a list; with plain braces, nlohmann's JSON may
    // take a lone value as a copy instead.
    auto one = [](json entry) { return json{{"type", "MEDIA_STATUS"}, {"status", json::array({entry})}}; };
    json full = {{"mediaSessionId", 7},
                 {"playerState", "IDLE"},
                 {"idleReason", "FINISHED"},
                 {"currentTime", 12.5},
                 {"media", {{"duration", 3000.0}}}};
    // The braces around `full` and the second entry make an array, because nlohmann builds an
    // object only when each element is a pair starting with a string. The entry with id 8 is there
    // to be ignored.
    auto m = MediaMessages::readMediaStatus(json{{"status", {full, {{"mediaSessionId", 8}}}}});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mediaSessionId, 7);
    EXPECT_EQ(m->playerState, "IDLE");
    EXPECT_EQ(m->idleReason, "FINISHED");
    EXPECT_EQ(m->currentTime, 12.5);
    EXPECT_EQ(m->duration, 3000.0);

    // These give no status at all, unlike the single bad fields further down. An entry that isn't
    // an object rejects the list even behind a good one, as in {full, 3}. In the fourth, `status`
    // is an object where an array is needed.
    for (const json& bad : {json{{"type", "MEDIA_STATUS"}}, json{{"status", json::array()}}, json{{"status", {1, 2}}},
                            json{{"status", {{"a", 1}}}}, json{{"status", {full, 3}}}, json("MEDIA_STATUS")}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(MediaMessages::readMediaStatus(bad));
    }

    struct Field {
        const char* name;
        json entry;
        std::optional<int64_t> id;
        std::optional<double> duration, currentTime;
        std::optional<std::string> playerState;
    };
    // A bad field is dropped on its own and the entry stays usable. 7.9 is cut to 7, while 1e300
    // fits no 64-bit integer and counts as absent. A length of 0 means unknown, but a currentTime
    // of 0 is a real position and is kept.
    const Field fields[] = {
        {"fractional id", {{"mediaSessionId", 7.9}}, 7, {}, {}, {}},
        {"id beyond any integer", {{"mediaSessionId", 1e300}}, {}, {}, {}, {}},
        {"id as text", {{"mediaSessionId", "7"}}, {}, {}, {}, {}},
        {"zero length", {{"media", {{"duration", 0}}}}, {}, {}, {}, {}},
        {"media of another shape", {{"media", 60}}, {}, {}, {}, {}},
        {"time as text", {{"currentTime", "5"}}, {}, {}, {}, {}},
        {"state of another type", {{"playerState", 1}, {"currentTime", 0}}, {}, {}, 0.0, {}},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        auto r = MediaMessages::readMediaStatus(one(f.entry));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->mediaSessionId, f.id);
        EXPECT_EQ(r->duration, f.duration);
        EXPECT_EQ(r->currentTime, f.currentTime);
        EXPECT_EQ(r->playerState, f.playerState);
    }
}

TEST(MediaMessages, ARefusalCountsOnlyForTheLoadInForce) {
    struct Case {
        const char* name;
        json payload;
        std::optional<int64_t> inForce;
        bool counts;
    };
    // A refusal without an id, or with id 0, names no other LOAD and so counts against the one in
    // force. An id that is present must match as a number: the text "104" does not count even for
    // LOAD 104. With no LOAD in force the refusal is dropped, which keeps a late answer to the
    // previous stream from ending the next one.
    const Case cases[] = {
        {"answers the LOAD in force", {{"type", "LOAD_FAILED"}, {"requestId", 104}}, 104, true},
        {"answers an earlier LOAD", {{"type", "LOAD_FAILED"}, {"requestId", 102}}, 104, false},
        {"no LOAD has gone out for this stream", {{"type", "LOAD_FAILED"}, {"requestId", 102}}, std::nullopt, false},
        {"without a request id", {{"type", "LOAD_FAILED"}}, 104, true},
        {"request id 0", {{"type", "LOAD_FAILED"}, {"requestId", 0}}, 104, true},
        {"request id as text", {{"type", "INVALID_REQUEST"}, {"requestId", "104"}}, 104, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaMessages::answersLoad(c.payload, c.inForce), c.counts);
    }
}

TEST(MediaMessages, PlaylistsStartWhereTheLoadSays) {
    struct Case {
        const char* name;
        std::string playlist;
        double at;
        std::string want;
    };
    const std::string body = "#EXT-X-VERSION:7\n#EXTINF:6.0,\nseg_00000.m4s\n";
    // The start tag goes in right after the #EXTM3U line and takes over that line's ending, so a
    // CR LF playlist stays consistent. A playlist that already names a start, and text that
    // doesn't begin as a playlist, come back unchanged. Whole numbers are written without
    // decimals: 0, not 0.0.
    const Case cases[] = {
        {"a growing playlist", "#EXTM3U\n" + body, 0, "#EXTM3U\n#EXT-X-START:TIME-OFFSET=0\n" + body},
        {"another position", "#EXTM3U\n" + body, 12.5, "#EXTM3U\n#EXT-X-START:TIME-OFFSET=12.5\n" + body},
        {"lines ending in CR LF", "#EXTM3U\r\n#EXTINF:6.0,\r\n", 0,
         "#EXTM3U\r\n#EXT-X-START:TIME-OFFSET=0\r\n#EXTINF:6.0,\r\n"},
        {"a start of its own", "#EXTM3U\n#EXT-X-START:TIME-OFFSET=-10\n", 0, "#EXTM3U\n#EXT-X-START:TIME-OFFSET=-10\n"},
        {"not a playlist", "hello\n", 0, "hello\n"},
        {"empty", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaMessages::playlistStartingAt(c.playlist, c.at), c.want);
    }
}

TEST(MediaPositions, RestartAndExtrapolation) {
    struct Restart {
        double t, duration, expected;
    };
    // A restart lands at least 2 s before a known end and never below 0: 3599 of 3600 gives 3598,
    // and 1 of 1 would give -1 and so becomes 0. With duration 0, meaning unknown, only the lower
    // limit holds.
    for (const auto& r : {Restart{3599, 3600, 3598}, Restart{-5, 3600, 0}, Restart{600, 3600, 600},
                          Restart{600, 0, 600}, Restart{-1, 0, 0}, Restart{1, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << r.t << " of " << r.duration);
        EXPECT_DOUBLE_EQ(restartPosition(r.t, r.duration), r.expected);
    }
    // The last reported position moves on by the elapsed time only while playing, and stops at a
    // known duration: 10 + 2.5 = 12.5 is cut to 11 when the length is 11. A paused 10 stays 10.
    EXPECT_DOUBLE_EQ(extrapolatedPosition(10, 2.5, true, 0), 12.5);
    EXPECT_DOUBLE_EQ(extrapolatedPosition(10, 2.5, true, 11), 11);
    EXPECT_DOUBLE_EQ(extrapolatedPosition(10, 2.5, false, 60), 10);
}

// ---- Converting or serving as it is ----

TEST(MediaStreamChoice, ConvertsOnlyWhatNeedsIt) {
    // The starting point for the other probes: each copy below changes just what its case is
    // about, so a different answer can be traced to that change.
    MediaProbe playable;
    playable.container = "mov,mp4,m4a,3gp,3g2,mj2";
    playable.videoCodec = "h264";
    playable.audioTracks = {MediaProbe::AudioTrack{0, "aac", 2, {}, {}}, MediaProbe::AudioTrack{1, "aac", 2, {}, {}}};
    playable.width = 1920;
    playable.height = 1080;
    playable.bitRate = 5000000;
    MediaProbe heavy = playable;
    heavy.bitRate = 20000000;
    // Without a width no lower quality step can be worked out, so the high bit rate alone must not
    // cause a conversion.
    MediaProbe heavyNoLadder = heavy;
    heavyNoLadder.width = 0;
    // Audio only: no video codec and no picture size, but the same high bit rate.
    MediaProbe heavySong = heavy;
    heavySong.videoCodec.reset();
    heavySong.width = heavySong.height = 0;
    MediaProbe oldVideo = playable;
    oldVideo.videoCodec = "mpeg4";
    struct Case {
        const char* name;
        const MediaProbe* probe;
        bool image = false, tools = true, rung = false;
        int audioTrack = 0;
        MediaQuality quality = MediaQuality::automatic;
        bool converts;
    };
    // The first three rows keep the file as it is even though a ladder step was asked for: there
    // is no probe, it is a photo, or there are no tools. After them a ladder step, an unplayable
    // codec or an audio track other than the first is enough by itself. The bit rate matters only
    // with automatic quality: 20 Mbit/s converts there, but not at the original quality.
    const Case cases[] = {
        {"no probe", nullptr, false, true, true, 0, MediaQuality::automatic, false},
        {"a photo", &oldVideo, true, true, true, 0, MediaQuality::automatic, false},
        {"no converter tools", &oldVideo, false, false, true, 0, MediaQuality::automatic, false},
        {"a ladder step", &playable, false, true, true, 0, MediaQuality::original, true},
        {"a codec the TV can't play", &oldVideo, false, true, false, 0, MediaQuality::original, true},
        {"the second audio track", &playable, false, true, false, 1, MediaQuality::original, true},
        {"20 Mbit/s with automatic quality", &heavy, false, true, false, 0, MediaQuality::automatic, true},
        {"5 Mbit/s with automatic quality", &playable, false, true, false, 0, MediaQuality::automatic, false},
        {"20 Mbit/s at the original quality", &heavy, false, true, false, 0, MediaQuality::original, false},
        {"20 Mbit/s without a ladder", &heavyNoLadder, false, true, false, 0, MediaQuality::automatic, false},
        {"a 20 Mbit/s song", &heavySong, false, true, false, 0, MediaQuality::automatic, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convertsToHLS(c.probe, c.image, c.tools, c.rung, c.audioTrack, c.quality), c.converts);
    }
}

// ---- Whole sessions against the fake TV ----

namespace {

// Collects what a session reports so that a test can wait for it. The callbacks may run on the
// session's own queues, so `mu` guards both vectors. They also hold a pointer to this object,
// which therefore has to outlive the session; released() lets a test make sure of that.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<MediaPlayerSession::Status> statuses;
    std::vector<std::optional<std::string>> ended;
    // Set: the session runs in virtual time on this thread, and every wait runs its work.
    std::shared_ptr<FakeRunner> runner;

    // Has to be read after `runner` is set: a session made earlier would sit on the system's
    // queues while the waits below drive a runner it doesn't use.
    std::shared_ptr<Scheduler> scheduler() const {
        return runner ? std::shared_ptr<Scheduler>(runner) : Scheduler::system();
    }
    // Until `done` holds, for what other threads make true.
    bool until(const std::function<bool()>& done, double seconds = 30) {
        // `done` is called without `mu`, so conditions on `statuses` or `ended` belong in
        // waitFor(), which passes the mutex along.
        return runner ? runner->runUntil(done, seconds) : waitUntil(done, seconds);
    }

    // Called before start(), so that the first report can't be missed.
    void attach(MediaPlayerSession& s) {
        s.onStatus = [this](const MediaPlayerSession::Status& st) { add([&] { statuses.push_back(st); }); };
        s.onEnded = [this](const std::optional<std::string>& r) { add([&] { ended.push_back(r); }); };
    }
    // Runs `f` under the lock but notifies after releasing it, so that a woken waiter can take
    // `mu` at once.
    template <class F>
    void add(F f) {
        {
            std::lock_guard lk(mu);
            f();
        }
        cv.notify_all();
    }
    // The predicates read the vectors directly and rely on `mu` being held. They must not call
    // all() or ends(), which would lock the same non-recursive mutex again.
    bool waitFor(const std::function<bool()>& pred, double seconds = 30) {
        return waitGuarded(runner.get(), mu, cv, pred, seconds);
    }
    // Searches all reports so far, so a state that was left again still counts. That suits short
    // states such as `switching`; for the current state after a restart use waitForLast().
    bool waitForState(State s, double seconds = 30) {
        return waitFor([&] {
            for (const auto& st : statuses)
                if (st.state == s) return true;
            return false;
        }, seconds);
    }
    bool waitEnded(double seconds = 30) {
        return waitFor([&] { return !ended.empty(); }, seconds);
    }
    // Gives a copy, so the caller can look through it while further reports arrive.
    std::vector<MediaPlayerSession::Status> all() {
        std::lock_guard lk(mu);
        return statuses;
    }
    std::vector<std::optional<std::string>> ends() {
        std::lock_guard lk(mu);
        return ended;
    }
};

// A hand-made probe of a file the TV plays as it is.
MediaProbe playableProbe() {
    // These values pass convertsToHLS() without a conversion: H.264, a first AAC track, a common
    // container and a modest bit rate. Tests that need another case change a copy.
    MediaProbe p;
    p.container = "mov,mp4,m4a,3gp,3g2,mj2";
    p.videoCodec = "h264";
    p.audioTracks = {MediaProbe::AudioTrack{0, "aac", 2, {}, {}}};
    p.duration = 60;
    p.width = 1280;
    p.height = 720;
    p.bitRate = 2000000;
    return p;
}

std::filesystem::path writeFile(const TempDir& dir, const std::string& name, size_t size) {
    auto path = dir.path() / name;
    std::ofstream out(path, std::ios::binary);
    // The pattern repeats every 251 bytes, a prime, so a block served from a wrong power-of-two
    // offset would differ. It is no real media: the fake TV only fetches it, and the tests compare
    // the bytes.
    for (size_t i = 0; i < size; ++i) out.put(char(i * 31 % 251));
    return path;
}

// An absent value leaves the fake TV's usual reply in place, while a JSON null makes it stay
// silent. Tests use the null to hold a session in the middle of launching or loading.
FakeMediaTV::Options replying(std::optional<json> launch, std::optional<json> load) {
    FakeMediaTV::Options o;
    o.launchReply = std::move(launch);
    o.loadReply = std::move(load);
    return o;
}

// Waits until the session's last holder let it go: nothing keeps it alive after its end, and
// nothing more can be reported.
bool released(std::shared_ptr<MediaPlayerSession>& session, Reports& r, double seconds = 10) {
    // The weak pointer has to be taken before the reset. The caller's pointer is empty afterwards,
    // so anything still needed from the session must come before this call.
    std::weak_ptr<MediaPlayerSession> weak = session;
    session.reset();
    return r.until([&] { return weak.expired(); }, seconds);
}

// The TV has seen the session's channel close.
bool disconnected(FakeMediaTV& tv, Reports& r) {
    // waitForDisconnect(0) only asks; until() does the waiting. Blocking here would, in virtual
    // time, hold up the very thread on which the session closes its channel.
    return r.until([&] { return tv.control().waitForDisconnect(0); }, 10);
}

// A playable probe together with the original quality keeps the session away from the converter,
// so tests built on this need no ffmpeg.
std::shared_ptr<MediaPlayerSession> directSession(FakeMediaTV& tv, const std::filesystem::path& file, Reports& r) {
    auto s = MediaPlayerSession::make(tv.endpoint(), file, 0, playableProbe(), MediaQuality::original, "tv-1", {},
                                      std::nullopt, 1.0, r.scheduler());
    r.attach(*s);
    return s;
}

}  // namespace

TEST(MediaPlayerSession, PlaysAFileDirectlyAndStopsTheReceiver) {
    TempDir dir;
    // The space in the name shows two treatments: the title keeps it and drops the extension,
    // while the URL carries it as %20.
    auto file = writeFile(dir, "Holiday Clip.mp4", 300000);
    FakeMediaTV::Options o;
    // Differs from the probe's 60 s and from a start at 0, so the checks can tell whether a value
    // came from the TV or from the probe.
    o.currentTime = 3.0;
    o.duration = 58.0;
    FakeMediaTV tv(o);
    Reports r;
    r.runner = FakeRunner::make();
    auto s = directSession(tv, file, r);
    s->start();

    ASSERT_TRUE(r.waitForState(State::playing));
    auto launch = tv.payloads("LAUNCH");
    ASSERT_EQ(launch.size(), 1u);
    // Request ids count up across message types: LAUNCH takes 101, LOAD 102, and the first status
    // request further down 103.
    EXPECT_EQ(launch[0], MediaMessages::launch(101));
    auto loads = tv.payloads("LOAD");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["requestId"], 102);
    EXPECT_EQ(loads[0]["currentTime"], 0.0);
    const json& media = loads[0]["media"];
    EXPECT_EQ(media["contentType"], "video/mp4");
    EXPECT_EQ(media["metadata"]["title"], "Holiday Clip");
    EXPECT_FALSE(media.contains("duration"));
    std::string url = media["contentUrl"];
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_NE(url.find("/Holiday%20Clip.mp4"), std::string::npos) << url;
    // The file is served only on the address that reaches the TV, not on every interface.
    const auto port = uint16_t(std::stoi(url.substr(std::string("http://127.0.0.1:").size())));
    // On Linux the whole 127 range leads to this machine, so a server listening on every interface
    // would accept here. A refusal shows that it is bound to the one address.
    EXPECT_EQ(LoopbackClient("127.0.0.2", port).connectError(), ECONNREFUSED);
    auto fetches = tv.fetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].status, 200);
    EXPECT_EQ(fetches[0].body, readText(file));
    // The receiver's transport was connected before LOAD went to it.
    auto connects = tv.control().received();
    // Looks for a connection message addressed to the receiver application's transport, not to the
    // TV's platform receiver.
    bool connected = false;
    for (const auto& m : connects)
        if (m.destination == FakeMediaTV::kTransportId && m.ns == CastNamespace::connection) connected = true;
    EXPECT_TRUE(connected);

    // Loading before playing; the TV's length and position; a report every second that
    // moves the position on between the TV's reports.
    r.runner->advance(2.0);
    // At least three reports of playing: one for the TV's own status and two from the ticks that
    // advance() has just run.
    ASSERT_TRUE(r.waitFor([&] {
        int playing = 0;
        for (const auto& st : r.statuses) playing += st.state == State::playing;
        return playing >= 3;
    }));
    auto statuses = r.all();
    EXPECT_EQ(statuses.front().state, State::loading);
    EXPECT_EQ(statuses.front().title, "Holiday Clip");
    EXPECT_EQ(statuses.front().duration, 60.0);  // from the probe until the TV says otherwise
    const auto& last = statuses.back();
    EXPECT_EQ(last.state, State::playing);
    EXPECT_EQ(last.duration, 58.0);
    // More than the 3.0 the TV reported: the ticks move the position on without a new message from
    // the TV.
    EXPECT_GT(last.position, 3.0);
    EXPECT_LE(last.position, 58.0);
    EXPECT_FALSE(last.convertedFrom);

    // The status is asked for every 5 s once the TV gave its media session.
    EXPECT_EQ(tv.eventCount("GET_STATUS"), 0u);
    // 2 s have already passed, so 3 more reach the fifth tick, where the request goes out.
    r.runner->advance(3.0);
    ASSERT_TRUE(r.until([&] { return tv.eventCount("GET_STATUS") == 1; }));
    EXPECT_EQ(tv.payloads("GET_STATUS")[0]["requestId"], 103);

    s->stop();
    ASSERT_TRUE(r.waitEnded());
    ASSERT_TRUE(r.until([&] { return tv.eventCount("STOP") == 1; }));
    auto stop = tv.payloads("STOP");
    EXPECT_EQ(stop[0]["sessionId"], FakeMediaTV::kSessionId);
    // Compared with "greater than" because status requests draw on the same counter.
    EXPECT_GT(stop[0]["requestId"].get<int64_t>(), 102);
    r.runner->advance(1.0);  // the channel closes 0.3 s after the end
    EXPECT_TRUE(disconnected(tv, r));
    EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{std::nullopt});
    // Nothing is reported after the end.
    size_t count = r.all().size();
    // Five further ticks would fall into this time, so an unchanged count shows that the timer has
    // stopped.
    r.runner->advance(5.0);
    EXPECT_EQ(r.all().size(), count);
    EXPECT_TRUE(released(s, r));
}

TEST(MediaPlayerSession, ConvertsAFileTheTVCannotPlay) {
    auto ffmpeg = MediaProbe::tool("ffmpeg");
    if (!ffmpeg || !MediaProbe::tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    TempDir dir;
    auto file = dir.path() / "old clip.avi";
    // Makes three seconds of MPEG-4 Part 2 video without sound. Its codec forces a conversion even
    // at the original quality.
    ASSERT_TRUE(Process::run(*ffmpeg, {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=160x120:rate=10", "-t", "3", "-c:v", "mpeg4", file.string()}));
    // No runner here: ffmpeg works in real time, so virtual time would run ahead of it.
    FakeMediaTV tv;
    Reports r;
    // No probe given: the session probes the file itself.
    auto s = MediaPlayerSession::make(tv.endpoint(), file, 0, std::nullopt, MediaQuality::original, std::nullopt, {},
                                      std::nullopt, 1.0);
    r.attach(*s);
    s->start();

    // Allows more time than the default, since ffprobe and a real encoder have to run first.
    ASSERT_TRUE(r.waitForState(State::playing, 60));
    auto statuses = r.all();
    EXPECT_EQ(statuses.front().state, State::converting);
    ASSERT_TRUE(statuses.front().convertedFrom);
    EXPECT_NE(statuses.front().convertedFrom->find("video"), std::string::npos) << *statuses.front().convertedFrom;
    auto loads = tv.payloads("LOAD");
    ASSERT_EQ(loads.size(), 1u);
    const json& media = loads[0]["media"];
    EXPECT_EQ(media["contentType"], "application/x-mpegurl");
    EXPECT_EQ(media["hlsSegmentFormat"], "fmp4");
    std::string url = media["contentUrl"];
    EXPECT_NE(url.find("/index.m3u8"), std::string::npos) << url;
    ASSERT_TRUE(media.contains("duration"));
    EXPECT_NEAR(media["duration"].get<double>(), 3.0, 0.5);
    auto fetches = tv.fetches();
    ASSERT_EQ(fetches.size(), 2u);  // the playlist and its first segment
    // A growing playlist would start a player near its end without the start named.
    EXPECT_EQ(fetches[0].body.rfind("#EXTM3U\n#EXT-X-START:TIME-OFFSET=0\n", 0), 0u) << fetches[0].body;
    // The second fetch is the segment named by the playlist; a body that isn't empty shows that
    // the converted data itself is served, not just the list.
    EXPECT_EQ(fetches[1].status, 200);
    EXPECT_FALSE(fetches[1].body.empty());
    // The TV's length covers only the converted part; the file's own stands.
    EXPECT_NEAR(r.all().back().duration, 3.0, 0.5);

    s->stop();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_TRUE(tv.waitForEvent("STOP"));
    EXPECT_TRUE(tv.control().waitForDisconnect(10));
    EXPECT_TRUE(released(s, r));
}

// Each case ends the session in another way and expects one report with the matching reason. No
// reason means an ending that is not an error: another app took over, or the file played out.
TEST(MediaPlayerSession, EndsOnceWithTheReasonWhenTheTVRefusesOrCloses) {
    struct Case {
        const char* name;
        FakeMediaTV::Options options;
        std::function<void(FakeMediaTV&)> act;  // once playing; none: the options decide
        std::optional<std::string> reason;
        bool finishedPublished = false;
    };
    // The file is 720p: there is no lower quality to suggest.
    const Case cases[] = {
        {"launch refused", replying(json{{"type", "LAUNCH_ERROR"}, {"reason", "NOT_FOUND"}}, std::nullopt), nullptr,
         "The TV couldn't open its media player"},
        {"load failed", replying(std::nullopt, json{{"type", "LOAD_FAILED"}}), nullptr, "The TV couldn't play this file."},
        {"player closed by status", {}, [](FakeMediaTV& tv) { tv.closeApplicationByStatus(); },
         "Playback was closed on the TV"},
        {"player closed by its transport", {}, [](FakeMediaTV& tv) { tv.closeApplicationByClose(); },
         "Playback was closed on the TV"},
        // The channel gives its own reason for a connection the TV ended.
        {"channel lost", {}, [](FakeMediaTV& tv) { tv.control().closeConnection(); }, "Device closed the connection"},
        {"playback error", {},
         [](FakeMediaTV& tv) {
             tv.sendMediaStatus({{"mediaSessionId", 7}, {"playerState", "IDLE"}, {"idleReason", "ERROR"}});
         },
         "The TV couldn't play this file."},
        {"interrupted", {},
         [](FakeMediaTV& tv) {
             tv.sendMediaStatus({{"mediaSessionId", 7}, {"playerState", "IDLE"}, {"idleReason", "INTERRUPTED"}});
         },
         std::nullopt},
        {"played to the end", {},
         [](FakeMediaTV& tv) {
             tv.sendMediaStatus({{"mediaSessionId", 7}, {"playerState", "IDLE"}, {"idleReason", "FINISHED"}});
         },
         std::nullopt, true},
    };
    TempDir dir;
    auto file = writeFile(dir, "clip.mp4", 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMediaTV tv(c.options);
        // Real queues: the channel closes 0.3 s after the end, and its connection's last
        // replies must still find a queue to run on when the TV goes.
        Reports r;
        auto s = directSession(tv, file, r);
        s->start();
        // Without an action the TV's reply to LAUNCH or LOAD ends the session, so waiting for
        // `playing` would run into the timeout.
        if (c.act) {
            ASSERT_TRUE(r.waitForState(State::playing));
            c.act(tv);
        }
        ASSERT_TRUE(r.waitEnded());
        EXPECT_TRUE(disconnected(tv, r));
        // Gone: nothing can end it a second time.
        EXPECT_TRUE(released(s, r));
        // Compared as a whole list, so a second end would fail here just as a wrong reason would.
        EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{c.reason});
        // STOP goes out only when stop() ends the session; here the TV or the channel ended it
        // first.
        EXPECT_EQ(tv.eventCount("STOP"), 0u);  // the TV's player is left as it is
        auto statuses = r.all();
        // `finished` has to be the last report when the file played out and must not be the last
        // in the other cases. The check for an empty list protects back() when a session ends
        // before reporting anything.
        EXPECT_EQ(!statuses.empty() && statuses.back().state == State::finished, c.finishedPublished);
    }
}

TEST(MediaPlayerSession, IgnoresWhatItCannotUse) {
    TempDir dir;
    auto file = writeFile(dir, "clip.mp4", 1000);
    FakeMediaTV tv;
    Reports r;
    auto s = directSession(tv, file, r);
    s->start();
    ASSERT_TRUE(r.waitForState(State::playing));
    auto& c = tv.control();
    std::string me;
    // The session's sender id isn't known in advance, so it is taken from the messages the TV
    // received; the forged replies need it as their destination to reach the session.
    for (const auto& m : c.received()) me = m.source;
    // A CLOSE counts only from the peer the session talks to; one from a stranger must not end
    // playback.
    c.send(CastNamespace::connection, "someone-else", me, {{"type", "CLOSE"}});
    // An unreadable receiver status must not be taken for one without the player, which would end
    // the session as closed on the TV.
    c.send(CastNamespace::receiver, "receiver-0", me, {{"type", "RECEIVER_STATUS"}, {"status", 3}});
    c.send(CastNamespace::receiver, "receiver-0", me, {{"type", "RECEIVER_STATUS"}, {"status", {{"applications", 1}}}});
    c.send(CastNamespace::media, FakeMediaTV::kTransportId, me, {{"type", "MEDIA_STATUS"}, {"status", "PLAYING"}});
    c.send(CastNamespace::media, FakeMediaTV::kTransportId, me, json::array({1, 2}));
    c.send(CastNamespace::media, FakeMediaTV::kTransportId, me, {{"type", 5}});
    // A status without a player state keeps the state and still reports the position.
    tv.sendMediaStatus({{"mediaSessionId", 7}, {"currentTime", 40.0}});
    // This status was sent after the bad messages on the same channel, so its report shows that
    // they were handled and did no harm. The position is compared with >= because a tick may
    // already have moved it past 40.
    ASSERT_TRUE(r.waitFor([&] {
        return !r.statuses.empty() && r.statuses.back().position >= 40.0 && r.statuses.back().state == State::playing;
    }));
    tv.sendMediaStatus({{"mediaSessionId", 7}, {"playerState", "PAUSED"}, {"currentTime", 41.0}});
    ASSERT_TRUE(r.waitForState(State::paused));
    // Paused: the position holds between reports.
    ASSERT_TRUE(r.waitFor([&] { return r.statuses.size() >= 2 && r.statuses.back().position == 41.0; }));
    EXPECT_TRUE(r.ends().empty());

    s->stop();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_TRUE(tv.control().waitForDisconnect(10));
    EXPECT_TRUE(released(s, r));
}

TEST(MediaPlayerSession, AFileThatCannotBeOpenedEndsBeforeTheTVIsCalled) {
    TempDir dir;
    FakeMediaTV tv;
    Reports r;
    auto s = directSession(tv, dir.path() / "missing.mp4", r);
    s->start();
    ASSERT_TRUE(r.waitEnded());
    auto reason = r.ends().front();
    ASSERT_TRUE(reason);
    // Only the beginning is compared, as the rest tells the cause. No connection below means that
    // the file is opened before the TV is contacted.
    EXPECT_EQ(reason->rfind("Couldn't open the file: ", 0), 0u) << *reason;
    EXPECT_EQ(tv.control().connectionCount(), 0u);
    EXPECT_TRUE(released(s, r));
}

TEST(MediaPlayerSession, PollsOnceASecondAndAsksTheTVEveryFifthTick) {
    TempDir dir;
    auto file = writeFile(dir, "clip.mp4", 1000);
    FakeMediaTV tv;  // reports PLAYING at 3 s of 60 s
    Reports r;
    r.runner = FakeRunner::make();
    auto s = directSession(tv, file, r);
    s->start();
    ASSERT_TRUE(r.waitForState(State::playing));
    // Runs what is already due, so that a report still waiting isn't counted among the ticks
    // below.
    r.runner->runReady();
    size_t before = r.all().size();
    // Stops halfway between two ticks, so that rounding can't add or drop one: the ticks at 1, 2,
    // 3 and 4 s give four reports, and the position becomes 3 + 4 = 7.
    r.runner->advance(4.5);
    auto statuses = r.all();
    ASSERT_EQ(statuses.size(), before + 4);
    EXPECT_EQ(statuses.back().state, State::playing);
    EXPECT_DOUBLE_EQ(statuses.back().position, 7.0);  // moved on locally from the TV's 3 s
    EXPECT_EQ(tv.eventCount("GET_STATUS"), 0u);
    // Now at 5.5 s, past the fifth tick.
    r.runner->advance(1.0);
    ASSERT_TRUE(r.until([&] { return tv.eventCount("GET_STATUS") == 1; }));
    EXPECT_EQ(tv.payloads("GET_STATUS")[0]["requestId"], 103);

    s->stop();
    ASSERT_TRUE(r.waitEnded(10));
    r.runner->advance(1.0);  // the channel closes 0.3 s after the end
    EXPECT_TRUE(disconnected(tv, r));
    EXPECT_TRUE(released(s, r));
}

TEST(MediaPlayerSession, ATVThatNeverOpensItsPlayerEndsTheSessionAfter45Seconds) {
    TempDir dir;
    auto file = writeFile(dir, "clip.mp4", 1000);
    // The JSON null keeps the TV from answering LAUNCH, so the timeout alone can end the session.
    FakeMediaTV tv(replying(json(nullptr), std::nullopt));
    Reports r;
    r.runner = FakeRunner::make();
    auto s = directSession(tv, file, r);
    s->start();
    ASSERT_TRUE(r.until([&] { return tv.eventCount("LAUNCH") == 1; }));
    // Stops half a second short of the limit and then goes half a second beyond it, which pins the
    // timeout from both sides without a real wait of 45 s.
    r.runner->advance(MediaPlayerSession::kLaunchTimeout - 0.5);
    EXPECT_TRUE(r.ends().empty());
    r.runner->advance(1.0);
    ASSERT_TRUE(r.waitEnded(10));
    EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{
                            "The TV didn't open its video player. Restart the TV and try again."});
    // stop() after the end: no STOP without a receiver session, and no second end.
    s->stop();
    r.runner->advance(1.0);
    EXPECT_TRUE(disconnected(tv, r));
    EXPECT_TRUE(released(s, r));
    EXPECT_EQ(r.ends().size(), 1u);
    EXPECT_EQ(tv.eventCount("STOP"), 0u);
}

TEST(MediaPlayerSession, APhotoIsServedAsItIsWithPhotoMetadata) {
    TempDir dir;
    auto file = writeFile(dir, "beach.jpg", 5000);
    FakeMediaTV tv;
    Reports r;
    MediaProbe photo;  // what ffprobe says of a picture: one still "video" stream
    photo.container = "image2";
    photo.videoCodec = "mjpeg";
    photo.width = 4000;
    photo.height = 3000;
    auto s = MediaPlayerSession::make(tv.endpoint(), file, 0, photo, MediaQuality::automatic, std::nullopt, {},
                                      std::nullopt, 1.0);
    r.attach(*s);
    s->start();
    ASSERT_TRUE(r.waitForState(State::playing));
    auto loads = tv.payloads("LOAD");
    ASSERT_EQ(loads.size(), 1u);
    // The bytes are a made-up pattern, so the type can't have come from the file's content.
    EXPECT_EQ(loads[0]["media"]["contentType"], "image/jpeg");
    EXPECT_EQ(loads[0]["media"]["metadata"]["metadataType"], 4);
    EXPECT_EQ(tv.fetches().at(0).body, readText(file));
    s->stop();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_TRUE(tv.control().waitForDisconnect(10));
    EXPECT_TRUE(released(s, r));
}

TEST(MediaPlayerSession, StopBeforeTheTVOpensItsPlayerSendsNoStop) {
    TempDir dir;
    auto file = writeFile(dir, "clip.mp4", 1000);
    FakeMediaTV tv(replying(json(nullptr), std::nullopt));
    Reports r;
    auto s = directSession(tv, file, r);
    s->start();
    // LAUNCH has gone out but was never answered, so the session knows no receiver session id that
    // a STOP could name.
    ASSERT_TRUE(tv.waitForEvent("LAUNCH"));
    s->stop();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_TRUE(tv.control().waitForDisconnect(10));
    EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(tv.eventCount("STOP"), 0u);
    EXPECT_TRUE(released(s, r));
}

// ---- Automatic quality, controls and subtitles in whole sessions ----

namespace {

// Looks at the latest report only. After a restart the history already holds an older `playing`,
// which would satisfy waitForState() at once.
bool waitForLast(Reports& r, State state, double seconds = 30) {
    return r.waitFor([&] { return !r.statuses.empty() && r.statuses.back().state == state; }, seconds);
}

// Gives a default status when nothing was reported, so that a check on it fails instead of reading
// from an empty list.
MediaPlayerSession::Status lastStatus(Reports& r) {
    auto all = r.all();
    return all.empty() ? MediaPlayerSession::Status{} : all.back();
}

// A 10-minute H.264 video of the given width and bit rate that the TV plays as it is.
MediaProbe videoProbe(int width, long long bitRate) {
    MediaProbe p = playableProbe();
    p.duration = 600;
    p.width = width;
    // Assumes 16:9: 1920 gives 1080 and 3840 gives 2160.
    p.height = width * 9 / 16;
    p.bitRate = bitRate;
    return p;
}

// A stand-in for ffmpeg: a finished conversion of five 4 s segments at once; every run's
// arguments are appended as one line to "runs.txt" beside it, and a line to "written.txt" once
// its playlist is in place.
struct StandInConverter {
    explicit StandInConverter(const TempDir& dir)
        : runs(dir.path() / "runs.txt"), written(dir.path() / "written.txt"), script(dir.path() / "ffmpeg") {
        std::ofstream out(script);
        // The empty `for last` loop leaves the final argument, the playlist's path, in $last;
        // segments go into the same folder. The playlist is written under a .part name and
        // renamed, so the session's watcher can't see half of one. The note in "written.txt" comes
        // after the rename, so finished() counts complete playlists.
        out << "#!/bin/sh\n"
            << "echo \"$*\" >> '" << runs.string() << "'\n"
            << "for last; do :; done\n"
            << "out=$(dirname \"$last\")\n"
            << "head -c 2000 /dev/zero > \"$out/init.mp4\"\n"
            << R"({ printf '#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI="init.mp4"\n'
for i in 0 1 2 3 4; do
  head -c 2000 /dev/zero > "$out/seg_0000$i.m4s"
  printf '#EXTINF:4.000,\nseg_0000%s.m4s\n' $i
done
printf '#EXT-X-ENDLIST\n'; } > "$last.part" && mv "$last.part" "$last"
)" << "echo >> '" << written.string() << "'\n";
        // Has to be closed before the session runs it: the text must be flushed, and Linux refuses
        // to execute a file that is still open for writing.
        out.close();
        ::chmod(script.c_str(), 0755);
    }
    void use(MediaPlayerSession& s) const {
        // The path is captured by value, so the session doesn't depend on this object staying
        // alive. Call it before start(), as the choice of tool decides whether the session can
        // convert.
        s.converterTool = [path = script] { return std::optional<std::string>(path.string()); };
    }
    std::vector<std::string> all() const {
        std::istringstream in(readText(runs));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Conversions whose playlist has been written.
    size_t finished() const { return size_t(std::ranges::count(readText(written), '\n')); }
    std::filesystem::path runs, written, script;
};

// Runs the session until the TV has had `n` LOADs. The converter looks for a written playlist
// every 0.3 s of virtual time: time moves on once the stand-in has written one more than `seen`.
bool untilLoads(Reports& r, FakeMediaTV& tv, const StandInConverter& converter, size_t& seen, size_t n) {
    // Each round waits for a LOAD or a new playlist, whichever comes first. Time moves only after
    // a playlist appeared, so a slow script costs real time but no virtual time, which the stall
    // tests count on. The 0.5 s step covers one 0.3 s look of the watcher.
    for (;;) {
        if (!r.until([&] { return tv.eventCount("LOAD") >= n || converter.finished() > seen; }, 30)) return false;
        // More LOADs than asked for is a failure too, as it would mean an unwanted restart.
        if (tv.eventCount("LOAD") >= n) return tv.eventCount("LOAD") == n;
        // `seen` belongs to the caller and carries over to the next call, so that a later stream
        // waits for its own playlist and not for an earlier one.
        seen = converter.finished();
        r.runner->advance(0.5);
    }
}

// The session decides from the installed tools whether it may convert.
bool haveTools() { return MediaProbe::tool("ffmpeg") && MediaProbe::tool("ffprobe"); }

// The freely configurable counterpart of directSession(). A runner has to be in `r` already,
// because the scheduler is chosen here.
std::shared_ptr<MediaPlayerSession> sessionFor(FakeMediaTV& tv, const std::filesystem::path& file, Reports& r,
                                               MediaProbe probe, MediaQuality quality, const std::string& tvKey,
                                               std::vector<SubtitleTrack> subtitles = {},
                                               std::optional<std::string> active = std::nullopt) {
    auto s = MediaPlayerSession::make(tv.endpoint(), file, 0, std::move(probe), quality, tvKey, std::move(subtitles),
                                      std::move(active), 1.0, r.scheduler());
    r.attach(*s);
    return s;
}

// The usual ending of a session test. Returns nothing because ASSERT_TRUE can only leave a void
// function; `s` is empty afterwards.
void stopAndRelease(std::shared_ptr<MediaPlayerSession>& s, Reports& r, FakeMediaTV& tv) {
    s->stop();
    ASSERT_TRUE(r.waitEnded());
    // The channel closes 0.3 s later, a conversion's folder goes 2 s later.
    if (r.runner) r.runner->advance(3.0);
    EXPECT_TRUE(disconnected(tv, r));
    EXPECT_TRUE(released(s, r));
}

}  // namespace

TEST(MediaPlayerSession, ControlsReachTheTVOnlyOnceItReportedAMediaSession) {
    TempDir dir;
    auto file = writeFile(dir, "clip.mp4", 1000);
    FakeMediaTV::Options o = replying(std::nullopt, json(nullptr));  // the TV takes LOAD but says nothing yet
    o.duration = 600;
    FakeMediaTV tv(o);
    Reports r;
    auto s = directSession(tv, file, r);
    s->start();
    ASSERT_TRUE(tv.waitForEvent("LOAD"));
    // No media session id is known yet, so these have nothing to address and are dropped, not kept
    // for later: the counts at the end find neither this seek nor this PAUSE.
    s->seek(10);
    s->skip(5);
    s->command("PAUSE");
    s->setSubtitleScale(2.0);  // only stored
    // A skip queues its seek again: two more once-a-second reports show both have run.
    size_t reports = r.all().size();
    ASSERT_TRUE(r.waitFor([&] { return r.statuses.size() >= reports + 2; }));
    tv.sendMediaStatus({{"mediaSessionId", 7}, {"playerState", "PAUSED"}, {"currentTime", 50.0},
                        {"media", {{"duration", 600.0}}}});
    ASSERT_TRUE(waitForLast(r, State::paused));

    // The new position is reported right after the command; the skips below start from it.
    s->seek(125.5);
    ASSERT_TRUE(r.waitFor([&] { return !r.statuses.empty() && r.statuses.back().position == 125.5; }));
    s->command("PLAY");
    s->skip(-200);  // from 125.5 while paused: to the start
    s->skip(1000);  // past the end: 1 s before it
    ASSERT_TRUE(r.waitFor([&] { return !r.statuses.empty() && r.statuses.back().position == 599.0; }));
    // The three are the seek to 125.5, the skip to 125.5 - 200, held at 0, and the skip to 0 +
    // 1000, held at 599. An early seek that had been kept would make four.
    ASSERT_TRUE(tv.waitForCount("SEEK", 3));
    ASSERT_TRUE(tv.waitForEvent("PLAY"));

    auto seeks = tv.payloads("SEEK");
    ASSERT_EQ(seeks.size(), 3u);
    // Request ids only grow; a status request may have taken one in between.
    auto request = [](json& m) { return m.at("requestId").get<int64_t>(); };
    EXPECT_GT(request(seeks[0]), 102);
    EXPECT_EQ(seeks[0], MediaMessages::seek(7, request(seeks[0]), 125.5));
    EXPECT_EQ(seeks[1]["currentTime"], 0.0);
    EXPECT_EQ(seeks[2]["currentTime"], 599.0);
    auto play = tv.payloads("PLAY");
    ASSERT_EQ(play.size(), 1u);
    // Commands keep the order of the calls, which shows in the growing ids.
    EXPECT_GT(request(play[0]), request(seeks[0]));
    EXPECT_EQ(play[0], MediaMessages::command("PLAY", 7, request(play[0])));
    EXPECT_EQ(tv.eventCount("PAUSE"), 0u);
    EXPECT_EQ(tv.eventCount("EDIT_TRACKS_INFO"), 0u);  // no subtitles to restyle on this stream
    stopAndRelease(s, r, tv);
}

namespace {

// A session with automatic quality in virtual time, converting with the stand-in, against a TV
// that reports only what the test sends.
class MediaSessionAutoQuality : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip inside SetUp() also keeps the test's body from running, so the tests don't need
        // to check again.
        if (!haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        // Remembered rates are kept in Defaults. A file in the test's own folder keeps them apart
        // from the user's settings and from other tests.
        Defaults::useFileForTesting(dir.path() / "defaults.json");
    }
    static FakeMediaTV::Options silentTV() {
        FakeMediaTV::Options o;
        o.duration = 600;
        // Otherwise the regular status request would bring back the fake TV's own state and
        // interrupt the stalls that the tests stage.
        o.answersStatusRequests = false;
        return o;
    }
    void start(MediaProbe probe, const std::string& tvKey, MediaQuality quality = MediaQuality::automatic) {
        // Must come before sessionFor(), which picks the scheduler from `r`.
        r.runner = runner;
        s = sessionFor(tv, writeFile(dir, "film.mp4", 1000), r, std::move(probe), quality, tvKey);
        converter.use(*s);
        s->start();
    }
    // Until the TV plays the n-th LOAD.
    void waitForStream(size_t n) {
        // Three steps: the LOAD went out, the TV opened a new media session for it, and the
        // session reports playing. The id grows by one with each LOAD, so the second stream has
        // the first id plus 1. Without that check a `playing` left over from the old stream could
        // pass.
        ASSERT_TRUE(untilLoads(r, tv, converter, conversionsSeen, n));
        ASSERT_TRUE(r.until([&] { return tv.mediaSessionId() == FakeMediaTV::kMediaSessionId + int64_t(n) - 1; }));
        ASSERT_TRUE(waitForLast(r, State::playing));
    }
    // Waits until the session has taken in the report before the test moves time on, so the state
    // change is stamped with the intended virtual time.
    void report(const char* state, double at, State expected) {
        tv.sendPlayerState(state, at);
        ASSERT_TRUE(waitForLast(r, expected));
    }

    std::shared_ptr<FakeRunner> runner = FakeRunner::make();
    // The order of these members matters: the converter is built from the folder, and `s`,
    // declared last, is destroyed first, while the `r` its callbacks point to still exists.
    TempDir dir;
    StandInConverter converter{dir};
    size_t conversionsSeen = 0;
    FakeMediaTV tv{silentTV()};
    Reports r;
    std::shared_ptr<MediaPlayerSession> s;
};

}  // namespace

TEST_F(MediaSessionAutoQuality, TwoStallsWithin120SecondsStepDownAndTheTVRemembersTheRate) {
    // 1080p at 7 Mbit/s: served as it is; its only lower step is 720p.
    start(videoProbe(1920, 7000000), "tv-stalls");
    waitForStream(1);
    EXPECT_EQ(lastStatus(r).qualityLabel, "Original \u00B7 1080p");

    // Counted from the stream's start, the stalls come at about 5, 12, 137 and 142 s. The first is
    // too early to count. 12 and 137 are 125 s apart, more than the window of 120 s; 137 and 142
    // are 5 s apart and cause the step down.
    runner->advance(5);
    report("BUFFERING", 8, State::buffering);  // within 10 s of the stream's start: not counted
    report("PLAYING", 8, State::playing);
    runner->advance(7);
    report("BUFFERING", 15, State::buffering);  // the first counted stall
    report("PLAYING", 16, State::playing);
    runner->advance(125);
    report("BUFFERING", 140, State::buffering);  // the first has left the window
    report("PLAYING", 141, State::playing);
    runner->advance(5);
    EXPECT_EQ(tv.eventCount("LOAD"), 1u);
    EXPECT_FALSE(TVQualityMemory::cap("tv-stalls"));

    // Sent without report(), because the session goes straight on to `switching` and `buffering`
    // might never be seen as the latest state.
    tv.sendPlayerState("BUFFERING", 146);  // the second within 120 s
    ASSERT_TRUE(r.waitForState(State::switching));
    waitForStream(2);
    auto status = lastStatus(r);
    EXPECT_EQ(status.notice, "Switched to 720p for smooth playback");
    EXPECT_EQ(status.qualityLabel, "720p \u00B7 3 Mbps");
    // What is remembered is the rate of the step switched to, not that of the file.
    EXPECT_EQ(TVQualityMemory::cap("tv-stalls"), 3000000);
    auto load = tv.payloads("LOAD").back();
    EXPECT_EQ(load["media"]["contentType"], "application/x-mpegurl");
    EXPECT_EQ(load["currentTime"], 0.0);
    // The new conversion begins at the stall's position, so its own time starts at 0 and 600 - 146
    // = 454 s remain.
    EXPECT_DOUBLE_EQ(load["media"]["duration"].get<double>(), 600 - 146);
    auto runs = converter.all();
    ASSERT_EQ(runs.size(), 1u);
    // The script's log holds ffmpeg's arguments: the start position in the file and the width of
    // the 720p step.
    EXPECT_NE(runs[0].find("-ss 146.000"), std::string::npos) << runs[0];
    EXPECT_NE(runs[0].find("scale=1280:-2"), std::string::npos) << runs[0];
    stopAndRelease(s, r, tv);
}

TEST_F(MediaSessionAutoQuality, AStallLongerThan7SecondsStepsDownAtTheNextTick) {
    start(videoProbe(1920, 7000000), "tv-long");
    waitForStream(1);
    // The odd half second places the stall between two ticks, so the ticks see it at an age of
    // 0.5, 1.5 and so on. At 6.5 s it is still allowed; the next tick, at 7.5 s, is the first
    // beyond 7.
    runner->advance(20.5);
    report("BUFFERING", 23, State::buffering);
    runner->advance(7.0);  // ticks up to 6.5 s after the stall began
    EXPECT_EQ(TVQualityMemory::cap("tv-long"), std::nullopt);
    runner->advance(1.0);
    // One long stall is enough; no second one is needed as in the test above.
    ASSERT_TRUE(r.waitForState(State::switching));
    EXPECT_EQ(TVQualityMemory::cap("tv-long"), 3000000);
    waitForStream(2);
    EXPECT_EQ(lastStatus(r).notice, "Switched to 720p for smooth playback");
    stopAndRelease(s, r, tv);
}

TEST_F(MediaSessionAutoQuality, ARejectedStreamTriesALowerStepOnlyWithinAMinuteOfItsStart) {
    // 4K at 40 Mbit/s: with nothing remembered it goes through the converter as it is.
    start(videoProbe(3840, 40000000), "tv-reject");
    waitForStream(1);
    auto first = r.all().front();
    EXPECT_EQ(first.state, State::converting);
    EXPECT_FALSE(first.convertedFrom);  // the TV could play it; it is converted only to be measured
    EXPECT_EQ(lastStatus(r).qualityLabel, "Original \u00B7 4K");

    // 30 s after the start a refusal still counts as the TV being unable to play the stream. The
    // message carries no request id and so applies to the LOAD in force.
    runner->advance(30);
    tv.sendMedia({{"type", "LOAD_FAILED"}});
    ASSERT_TRUE(r.waitForState(State::switching));
    waitForStream(2);
    EXPECT_EQ(lastStatus(r).notice, "This TV couldn't play the original; using 1080p");
    EXPECT_EQ(lastStatus(r).qualityLabel, "1080p \u00B7 6 Mbps");
    EXPECT_EQ(TVQualityMemory::cap("tv-reject"), 6000000);
    EXPECT_TRUE(r.ends().empty());

    // More than a minute after the second stream began, so the same message now ends the session
    // although lower steps remain. The reason names the quality that was playing.
    runner->advance(61);
    tv.sendMedia({{"type", "LOAD_FAILED"}});
    ASSERT_TRUE(r.waitEnded());
    EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{
                            "The TV couldn't play this file at 1080p. Try a lower Quality."});
    runner->advance(3.0);
    EXPECT_TRUE(disconnected(tv, r));
    EXPECT_TRUE(released(s, r));
}

TEST(MediaPlayerSession, QualityChoicesAndSeeksRestartTheStreamWhereNeeded) {
    if (!haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    TempDir dir;
    Defaults::useFileForTesting(dir.path() / "defaults.json");
    // The remembered rate would hold automatic quality down to 720p. The session starts at the
    // original quality, which doesn't follow it: the converter's first run comes only with the
    // switch at 100 s.
    TVQualityMemory::remember(3000000, "tv-choice");
    StandInConverter converter(dir);
    auto file = writeFile(dir, "film.mp4", 1000);
    FakeMediaTV::Options o;
    o.duration = 600;
    o.answersStatusRequests = false;
    FakeMediaTV tv(o);
    Reports r;
    auto s = sessionFor(tv, file, r, videoProbe(1920, 7000000), MediaQuality::original, "tv-choice");
    converter.use(*s);
    s->start();
    ASSERT_TRUE(waitForLast(r, State::playing));
    // Pausing holds the position at exactly 100, so the start of the next conversion can be
    // predicted.
    tv.sendPlayerState("PAUSED", 100);
    ASSERT_TRUE(waitForLast(r, State::paused));

    s->setQuality(MediaQuality::original);  // no change
    // Changing the quality needs another stream, so a second LOAD goes out. Choosing the same
    // quality on the line above sends none, which the count of two below confirms.
    s->setQuality(MediaQuality::p720);
    ASSERT_TRUE(r.waitFor([&] { return tv.mediaSessionId() == 8; }));
    ASSERT_TRUE(waitForLast(r, State::playing));
    EXPECT_EQ(lastStatus(r).qualityLabel, "720p \u00B7 3 Mbps");
    auto loads = tv.payloads("LOAD");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1]["media"]["contentType"], "application/x-mpegurl");
    EXPECT_DOUBLE_EQ(loads[1]["media"]["duration"].get<double>(), 500);  // from 100 s on

    // The conversion from 100 s holds 20 s: a seek within it stays in the stream, one beyond it
    // starts a new conversion there.
    tv.sendPlayerState("PAUSED", 3);
    ASSERT_TRUE(waitForLast(r, State::paused));
    // 104 in the file is 104 - 100 = 4 in this stream, and that is what the TV is told; the status
    // keeps reporting file time.
    s->seek(104);
    ASSERT_TRUE(r.waitFor([&] { return !r.statuses.empty() && r.statuses.back().position == 104; }));
    ASSERT_TRUE(tv.waitForEvent("SEEK"));
    EXPECT_EQ(tv.payloads("SEEK").at(0)["currentTime"], 4.0);
    // Beyond the 120 s where the conversion ends, so a new LOAD takes the place of a SEEK, with
    // 600 - 300 = 300 s remaining.
    s->seek(300);
    ASSERT_TRUE(r.waitFor([&] { return tv.mediaSessionId() == 9; }));
    ASSERT_TRUE(waitForLast(r, State::playing));
    EXPECT_DOUBLE_EQ(tv.payloads("LOAD").back()["media"]["duration"].get<double>(), 300);
    EXPECT_EQ(tv.eventCount("SEEK"), 1u);

    // Back to automatic: the TV's remembered rate is forgotten, and the file plays as it is.
    s->setQuality(MediaQuality::automatic);
    ASSERT_TRUE(r.waitFor([&] { return tv.mediaSessionId() == 10; }));
    ASSERT_TRUE(waitForLast(r, State::playing));
    EXPECT_EQ(tv.payloads("LOAD").back()["media"]["contentType"], "video/mp4");
    EXPECT_EQ(lastStatus(r).qualityLabel, "Original \u00B7 1080p");
    EXPECT_FALSE(TVQualityMemory::cap("tv-choice"));
    auto runs = converter.all();
    // Two runs for four streams: the first and the last were served without a conversion.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find("-ss 100.000"), std::string::npos) << runs[0];
    EXPECT_NE(runs[1].find("-ss 300.000"), std::string::npos) << runs[1];
    stopAndRelease(s, r, tv);
}

namespace {

std::vector<SubtitleTrack> subtitleFiles(const TempDir& dir) {
    // The texts differ so that a fetched file can be told apart by its content.
    const char* texts[] = {"1\n00:00:01,000 --> 00:00:04,000\nHello\n", "1\n00:00:01,000 --> 00:00:04,000\nBonjour\n"};
    std::vector<SubtitleTrack> tracks;
    for (int i = 0; i < 2; ++i) {
        auto path = dir.path() / ("track" + std::to_string(i) + ".srt");
        std::ofstream(path) << texts[i];
        tracks.push_back({"s" + std::to_string(i), i ? "French" : "English", i ? "fr" : "en",
                          SubtitleTrack::Source::file(path)});
    }
    return tracks;
}

std::vector<int> trackIds(const json& load) {
    std::vector<int> ids;
    // value() gives an empty list when the stream offers no tracks; operator[] on a const object
    // requires the key to exist.
    for (const auto& t : load["media"].value("tracks", json::array())) ids.push_back(t["trackId"]);
    return ids;
}

}  // namespace

TEST(MediaPlayerSession, SubtitlesGoWithTheStreamAndSwitchOnTheTV) {
    if (!MediaProbe::tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    auto file = writeFile(dir, "film.mp4", 1000);
    FakeMediaTV tv;
    Reports r;
    // "s1" is the second track, so it is number 2 in the LOAD below.
    auto s = sessionFor(tv, file, r, playableProbe(), MediaQuality::original, "tv-subs", subtitleFiles(dir), "s1");
    s->start();
    ASSERT_TRUE(waitForLast(r, State::playing));
    auto load = tv.payloads("LOAD").at(0);
    EXPECT_EQ(trackIds(load), (std::vector<int>{1, 2}));
    EXPECT_EQ(load["activeTrackIds"], json::array({2}));
    EXPECT_EQ(load["media"]["textTrackStyle"], MediaMessages::textStyle(1.0));
    // The TV fetched both WebVTT files from the session's server.
    auto fetches = tv.fetches();
    // The video and then one file for each track, chosen or not, in list order. In "sub_1_0" the 1
    // is the stream and the 0 the list index.
    ASSERT_EQ(fetches.size(), 3u);
    EXPECT_NE(fetches[1].url.find("/sub_1_0.vtt"), std::string::npos) << fetches[1].url;
    EXPECT_EQ(fetches[2].body.rfind("WEBVTT", 0), 0u) << fetches[2].body;
    EXPECT_NE(fetches[2].body.find("Bonjour"), std::string::npos);

    s->setSubtitle("s1");  // already chosen
    s->setSubtitle(std::nullopt);
    s->setSubtitleScale(1.5);
    s->setSubtitle("s0");
    // Four calls but three messages, since choosing the current track again sends nothing. Each
    // edit carries the full state: the change of scale repeats the empty track list, and the last
    // edit brings the new scale along with track 1.
    ASSERT_TRUE(tv.waitForCount("EDIT_TRACKS_INFO", 3));
    auto edits = tv.payloads("EDIT_TRACKS_INFO");
    EXPECT_EQ(edits[0]["activeTrackIds"], json::array());
    EXPECT_EQ(edits[0]["textTrackStyle"], MediaMessages::textStyle(1.0));
    EXPECT_EQ(edits[0]["mediaSessionId"], 7);
    EXPECT_EQ(edits[1]["activeTrackIds"], json::array());
    EXPECT_EQ(edits[1]["textTrackStyle"]["fontScale"], 1.5);
    EXPECT_EQ(edits[2]["activeTrackIds"], json::array({1}));
    // Switching among tracks the stream already offers must not reload it, which would interrupt
    // playback.
    EXPECT_EQ(tv.eventCount("LOAD"), 1u);
    stopAndRelease(s, r, tv);
}

TEST(MediaPlayerSession, ChoosingSubtitlesTheStreamLacksRestartsItWithThem) {
    if (!MediaProbe::tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    auto file = writeFile(dir, "film.mp4", 1000);
    FakeMediaTV tv;
    Reports r;
    // Subtitles off and not converted in the background: the first stream offers none.
    auto s = sessionFor(tv, file, r, playableProbe(), MediaQuality::original, "tv-subs", subtitleFiles(dir));
    s->start();
    ASSERT_TRUE(waitForLast(r, State::playing));
    EXPECT_FALSE(tv.payloads("LOAD").at(0)["media"].contains("tracks"));

    s->setSubtitle("s1");
    // The next media session id shows that the TV got a second LOAD. An edit couldn't help here,
    // as a track has to be named in the LOAD before it can be activated.
    ASSERT_TRUE(r.waitFor([&] { return tv.mediaSessionId() == 8; }));
    ASSERT_TRUE(waitForLast(r, State::playing));
    auto load = tv.payloads("LOAD").at(1);
    // The restarted stream offers both tracks, not just the chosen one, so a later switch can be
    // done by an edit.
    EXPECT_EQ(trackIds(load), (std::vector<int>{1, 2}));
    EXPECT_EQ(load["activeTrackIds"], json::array({2}));
    // Served under names of the new stream.
    EXPECT_NE(load["media"]["tracks"][1]["trackContentId"].get<std::string>().find("/sub_2_1.vtt"),
              std::string::npos);
    EXPECT_EQ(tv.eventCount("EDIT_TRACKS_INFO"), 0u);
    stopAndRelease(s, r, tv);
}

// ---- Faults met with real TVs and players ----

TEST_F(MediaSessionAutoQuality, ARefusalSaidTwiceForOneLoadStepsDownOnce) {
    // 1080p at 7 Mbit/s, served as it is; its only lower step is 720p.
    start(videoProbe(1920, 7000000), "tv-twice");
    waitForStream(1);
    const json firstLoad = tv.payloads("LOAD").at(0)["requestId"];
    // Within a minute of the start, when a refusal still leads to a lower step.
    runner->advance(20);
    // The TV reports the error, then fails the same LOAD.
    tv.sendMediaStatus({{"mediaSessionId", FakeMediaTV::kMediaSessionId}, {"playerState", "IDLE"}, {"idleReason", "ERROR"}});
    tv.sendMedia({{"type", "LOAD_FAILED"}, {"requestId", firstLoad}});
    ASSERT_TRUE(r.waitForState(State::switching));
    waitForStream(2);
    // A late refusal of the first LOAD, after the new one plays: ignored as well.
    tv.sendMedia({{"type", "LOAD_FAILED"}, {"requestId", firstLoad}});
    report("PAUSED", 4, State::paused);  // comes after the refusals: they have been handled

    EXPECT_TRUE(r.ends().empty());
    // A refusal counted twice would show up as a third LOAD, a second conversion or an end, so all
    // three are checked.
    EXPECT_EQ(tv.eventCount("LOAD"), 2u);
    EXPECT_EQ(converter.all().size(), 1u);
    EXPECT_EQ(lastStatus(r).notice, "This TV couldn't play the original; using 720p");
    EXPECT_EQ(TVQualityMemory::cap("tv-twice"), 3000000);
    stopAndRelease(s, r, tv);
}

TEST(MediaPlayerSession, ARefusedStreamThatCannotStepDownEndsWithoutTouchingTheTVsMemory) {
    TempDir dir;
    Defaults::useFileForTesting(dir.path() / "defaults.json");
    MediaProbe photo;
    photo.container = "image2";
    photo.videoCodec = "mjpeg";
    photo.width = 4000;
    photo.height = 3000;
    struct Case {
        const char* name;
        std::string file;
        MediaProbe probe;
        bool withoutFfmpeg;
        const char* reason;
    };
    const Case cases[] = {
        {"a photo", "beach.jpg", photo, false, "The TV couldn't show this photo."},
        {"a video sent as it is without ffmpeg", "film.mkv", videoProbe(1920, 7000000), true,
         "The TV couldn't play this file as it is, and it can't be converted without ffmpeg and ffprobe."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 102 is the id of the first LOAD, so this reply refuses the stream in force.
        FakeMediaTV tv(replying(std::nullopt, json{{"type", "LOAD_FAILED"}, {"requestId", 102}}));
        Reports r;
        // Both cases use the same TV key, so a rate remembered by mistake in either would be
        // found. Remembering one would hold back later videos on a TV that had refused something
        // no lower step could cure.
        auto s = sessionFor(tv, writeFile(dir, c.file, 5000), r, c.probe, MediaQuality::automatic, "tv-poison");
        // An empty result makes the session act as if ffmpeg were missing, even where it is
        // installed.
        if (c.withoutFfmpeg) s->converterTool = [] { return std::optional<std::string>(); };
        s->start();
        ASSERT_TRUE(r.waitEnded());
        EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{c.reason});
        EXPECT_EQ(tv.eventCount("LOAD"), 1u);
        EXPECT_FALSE(TVQualityMemory::cap("tv-poison"));
        EXPECT_TRUE(tv.control().waitForDisconnect(10));
        EXPECT_TRUE(released(s, r));
    }
}

TEST_F(MediaSessionAutoQuality, TheOldStreamIsServedUntilTheNewLoadHasGoneOut) {
    start(videoProbe(1920, 7000000), "tv-gap", MediaQuality::original);
    waitForStream(1);
    const std::string oldURL = tv.payloads("LOAD").at(0)["media"]["contentUrl"];
    // Fetched on a thread of its own while the session's server runs here.
    auto get = [&](const std::string& url) {
        // perform() blocks until the answer is there, while the server that answers runs on this
        // thread through the runner. The request therefore goes to a thread of its own, and
        // until() below keeps the server working.
        auto answer = std::async(std::launch::async, [url] {
            HttpRequest q;
            q.url = url;
            q.timeoutSeconds = 10;
            return HttpClient::perform(q);
        });
        EXPECT_TRUE(r.until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    };

    s->setQuality(MediaQuality::p720);
    // The conversion has begun; its watcher waits for virtual time, so no new LOAD yet.
    ASSERT_TRUE(r.until([&] { return converter.finished() == 1; }));
    // The old stream must still answer at this point: the TV goes on playing it until the LOAD of
    // the new one arrives.
    auto during = get(oldURL);
    EXPECT_EQ(during.status, 200) << during.error;
    EXPECT_EQ(during.body.size(), 1000u);

    // `conversionsSeen` is still 0, so the playlist already written counts as new here, and time
    // moves on far enough for the watcher to find it.
    ASSERT_TRUE(untilLoads(r, tv, converter, conversionsSeen, 2));
    // Gone once the TV has been told of the new stream.
    EXPECT_TRUE(waitUntil([&] { return !get(oldURL).error.empty(); }, 10));
    ASSERT_TRUE(r.until([&] { return tv.mediaSessionId() == 8; }));
    stopAndRelease(s, r, tv);
}

TEST(MediaPlayerSession, AFileThatCannotBeReadOrVanishesEndsSayingSo) {
    if (!MediaProbe::tool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
    TempDir dir;
    {
        // Not a media file at all: never sent to the TV.
        FakeMediaTV tv;
        Reports r;
        // Without a probe the session has to examine the file itself, and the byte pattern is no
        // media format. No connection below means that this happens before the TV is contacted.
        auto s = MediaPlayerSession::make(tv.endpoint(), writeFile(dir, "broken.mp4", 5000), 0, std::nullopt,
                                          MediaQuality::automatic, std::nullopt, {}, std::nullopt, 1.0);
        r.attach(*s);
        s->start();
        ASSERT_TRUE(r.waitEnded(60));
        EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{MediaPlayerSession::kUnreadable});
        EXPECT_EQ(tv.control().connectionCount(), 0u);
        EXPECT_TRUE(released(s, r));
    }
    {
        // Deleted while it plays: the next tick ends the session.
        auto file = writeFile(dir, "clip.mp4", 1000);
        FakeMediaTV tv;
        Reports r;
        r.runner = FakeRunner::make();
        auto s = directSession(tv, file, r);
        s->start();
        ASSERT_TRUE(r.waitForState(State::playing));
        // A tick with the file still in place comes first, to show that the removal, not the tick
        // itself, ends the session.
        r.runner->advance(1.0);
        EXPECT_TRUE(r.ends().empty());
        // On POSIX systems a file that is already open stays readable after its name is gone, so
        // reading alone might not reveal this; the once-a-second tick has to.
        std::filesystem::remove(file);
        r.runner->advance(1.0);
        ASSERT_TRUE(r.waitEnded(10));
        EXPECT_EQ(r.ends(), std::vector<std::optional<std::string>>{MediaPlayerSession::kFileGone});
        r.runner->advance(1.0);
        EXPECT_TRUE(disconnected(tv, r));
        EXPECT_TRUE(released(s, r));
    }
}
