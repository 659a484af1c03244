/*
 * Exercises the PulseAudio client against private servers: queries, muting, module loading, lost
 * connections and recording from a sink's monitor. Each test starts its own server and checks what
 * the client reports after each change. In the recording test the callback and the test body share
 * their counters through atomics, and the body polls them until enough sound has arrived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "Kit/PulseServer.h"
#include "Kit/Wait.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Runtime/HostClock.h"

using namespace mira;
using test::PulseServer;

TEST(Pulse, QueriesAndMuteAgainstAPrivateServer) {
    PulseServer server({"mira_q", 44100, 2, "s16le"});
    ASSERT_TRUE(server.ok()) << server.log();
    auto client = PulseClient::connect();  // through PULSE_SERVER
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->serverName(), "pulseaudio");
    EXPECT_EQ(client->defaultSinkName(), "mira_q");
    // PulseAudio names a sink's monitor after the sink with ".monitor" added, and it serves as the
    // default source here.
    EXPECT_EQ(client->defaultSourceName(), "mira_q.monitor");

    auto sink = client->sinkInfo("@DEFAULT_SINK@");
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->name, "mira_q");
    EXPECT_EQ(sink->monitorSource, "mira_q.monitor");
    EXPECT_EQ(sink->rate, 44100u);
    EXPECT_EQ(sink->channels, 2);
    EXPECT_EQ(sink->sampleFormat, "s16le");
    EXPECT_FALSE(sink->muted);

    EXPECT_TRUE(client->setSinkMute("mira_q", true));
    EXPECT_TRUE(client->sinkInfo("mira_q")->muted);
    EXPECT_TRUE(client->setSinkMute("mira_q", false));
    EXPECT_FALSE(client->sinkInfo("mira_q")->muted);

    // An unknown sink gives an empty result or false, not an error that ends the connection: the
    // calls below still work.
    EXPECT_FALSE(client->sinkInfo("no_such_sink"));
    EXPECT_FALSE(client->setSinkMute("no_such_sink", true));

    // The returned module index is kept because unloading needs it. The sink count goes from 1 to
    // 2 and back to 1.
    auto module = client->loadModule("module-null-sink", "sink_name=mira_extra rate=48000");
    ASSERT_TRUE(module);
    EXPECT_EQ(client->sinks().size(), 2u);
    EXPECT_TRUE(client->setDefaultSink("mira_extra"));
    EXPECT_EQ(client->defaultSinkName(), "mira_extra");
    EXPECT_TRUE(client->unloadModule(*module));
    EXPECT_EQ(client->sinks().size(), 1u);
    EXPECT_FALSE(client->loadModule("module-does-not-exist", ""));
}

TEST(Pulse, NoServerMeansNoClientAndCallsFailAfterTheServerDies) {
    test::TempDir dir;
    auto t0 = std::chrono::steady_clock::now();
    // The socket path lies in a fresh temporary folder, so no server listens there. Connecting
    // must fail with a message in under 3 seconds.
    auto none = PulseClient::connect("unix:" + (dir.path() / "none").string(), 2);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().domain, PulseClient::kDomain);
    EXPECT_NE(none.error().message(), "");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);

    PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto client = PulseClient::connect(server.address(), 2);
    ASSERT_TRUE(client);
    server.stop();
    // The query comes first, so connected() is read after a call has already failed on the dead
    // server.
    EXPECT_FALSE(client->serverName());
    EXPECT_FALSE(client->connected());
}

TEST(Pulse, RecordsTheMonitorAsFloatAtTheSourceRate) {
    PulseServer server({"mira_rec", 44100, 2, "s16le"});
    ASSERT_TRUE(server.ok()) << server.log();
    auto client = PulseClient::connect();
    ASSERT_TRUE(client);
    auto tone = server.playTone("mira_rec", 30, 440, 44100);

    std::atomic<size_t> frames{0};
    std::atomic<float> peak{0};
    std::atomic<bool> stamped{true};
    auto rec = client->record("mira_rec.monitor", {}, [&](const float* s, size_t n, double capturedBy) {
        if (!s) return;  // a hole
        float top = peak;
        // n counts frames; the two channels are interleaved, so there are n * 2 samples.
        for (size_t i = 0; i < n * 2; ++i) top = std::max(top, std::fabs(s[i]));
        peak = top;
        frames += n;
        // The negated <= also fails a stamp that is NaN.
        if (!(capturedBy <= HostClock::now())) stamped = false;  // captured before it arrived
    });
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->rate(), 44100u);
    EXPECT_EQ(rec->channels(), 2);
    // Waits for one second of sound (44100 frames) with the tone audible in it. A timeout is not
    // checked here; the expectations below report it.
    test::waitUntil([&] { return frames >= 44100 && peak >= 0.3f; }, 30, 0.02);
    EXPECT_GE(frames.load(), 44100u);
    EXPECT_NEAR(peak.load(), 0.5f, 0.1f);  // the tone's amplitude
    EXPECT_TRUE(rec->latency().has_value());
    EXPECT_TRUE(stamped);

    bool found = false;
    for (const auto& so : client->sourceOutputs()) found = found || so.index == rec->index();
    EXPECT_TRUE(found);

    rec->stop();
    size_t after = frames;
    // Another recording of the same monitor: once it has 0.2 s, so would the stopped one have.
    EXPECT_GT(server.peak("mira_rec.monitor", 0.2), 0.3);
    EXPECT_EQ(frames.load(), after);  // no callback after stop()
    // A second stop must be harmless.
    rec->stop();

    auto missing = client->record("no_such_source", {}, [](const float*, size_t, double) {}, {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message(), "");
}
