/*
 * Drives a Listener on a loopback port with client sockets and checks what it and its connections
 * report. The fixture makes the listener and sets its handlers but leaves start() to the test;
 * each accepted connection is started on the same queue and put into the journal, where the test
 * picks it up by index. Completions run away from the test's thread, so a test waits for their
 * line before it relies on them. Ownership matters as well: dropping the last reference to a
 * listener or connection ends it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Kit/CallRecorder.h"
#include "Kit/LoopbackClient.h"
#include "Kit/Wait.h"
#include "Platform/Net/Listener.h"

namespace mira {
namespace {

using test::LoopbackClient;

// What the listener and its connections reported, in order, as text lines.
struct Journal {
    test::CallRecorder<std::string> lines;
    // Holds a reference to each accepted connection and so keeps it alive; a test that wants to be
    // the last owner has to clear this first.
    test::CallRecorder<std::shared_ptr<TcpConnection>> connections;

    void add(std::string line) { lines.add(std::move(line)); }
    bool waitFor(const std::string& line) { return lines.waitFor(line, 30); }
    std::shared_ptr<TcpConnection> waitForConnection(size_t index) { return connections.waitForValue(index, 30); }
};

const char* name(Listener::State s) {
    switch (s) {
    case Listener::State::setup: return "setup";
    case Listener::State::ready: return "ready";
    case Listener::State::failed: return "failed";
    case Listener::State::cancelled: return "cancelled";
    }
    return "?";
}

// `listener` stays null when it could not be made, so each test checks it before use.
struct Fixture {
    std::shared_ptr<Queue> queue = Queue::make("test.listener");
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<Listener> listener;

    Fixture() {
        auto made = Listener::make("127.0.0.1");
        if (!made) {
            // The ASSERT macros cannot be used in a constructor, so the failure is recorded by
            // hand and the handlers are left unset.
            ADD_FAILURE() << made.error().message();
            return;
        }
        listener = std::move(made).value();
        auto j = journal;
        // The handlers take a plain pointer; `queue` is declared first and so is the last member
        // to be released.
        Queue* q = queue.get();
        listener->setStateHandler([j, q](Listener::State s, const std::optional<Error>&) {
            // A call off the queue gives a different line, so a wait for "state:ready" then fails
            // without a check of its own in each test.
            j->add(std::string("state:") + name(s) + (q->isCurrent() ? "" : " (off the queue)"));
        });
        listener->setNewConnectionHandler([j, q](std::shared_ptr<TcpConnection> c) {
            // Started before it is handed over, so a test can use it as soon as it gets it, and
            // before the move below empties `c`.
            c->start(q->shared_from_this());
            j->connections.add(std::move(c));
        });
    }
};

// The tag tells apart receives that end in the same way. Errors are written as numbers, after the
// end mark if there is one.
TcpConnection::ReceiveCompletion into(const std::shared_ptr<Journal>& j, const std::string& tag = "recv") {
    return [j, tag](std::vector<uint8_t> data, bool complete, std::optional<Error> error) {
        std::string line = tag + ":" + std::string(data.begin(), data.end());
        if (complete) line += "|end";
        if (error) line += "|error " + std::to_string(error->code);
        j->add(line);
    };
}

// Success leaves the bare tag, so "final" and "final error 32" are different lines.
TcpConnection::SendCompletion sent(const std::shared_ptr<Journal>& j, const std::string& tag) {
    return [j, tag](std::optional<Error> error) {
        j->add(tag + (error ? " error " + std::to_string(error->code) : ""));
    };
}

TEST(Listener, ReadyWithItsPortThenCarriesBytesBothWaysAndEnds) {
    Fixture f;
    ASSERT_TRUE(f.listener);
    // The port is known before start(), so a test can read it at any time.
    EXPECT_NE(f.listener->port(), 0);
    EXPECT_EQ(f.listener->state(), Listener::State::setup);
    f.listener->start(f.queue);
    ASSERT_TRUE(f.journal->waitFor("state:ready"));

    LoopbackClient client(f.listener->port());
    ASSERT_TRUE(client.connected());
    auto c = f.journal->waitForConnection(0);
    ASSERT_TRUE(c);
    // The length is an upper limit: 3 takes "abc" out of five bytes, and the request for 100 then
    // completes with the 2 that are left instead of waiting for more.
    c->receive(3, into(f.journal));
    ASSERT_TRUE(client.send("abcde"));
    ASSERT_TRUE(f.journal->waitFor("recv:abc"));
    c->receive(100, into(f.journal));
    ASSERT_TRUE(f.journal->waitFor("recv:de"));
    // Ends only the client's sending side, so the listener's side can still send everything below.
    client.shutdownWrite();
    c->receive(100, into(f.journal));
    ASSERT_TRUE(f.journal->waitFor("recv:|end"));

    c->send({'x', 'y'}, sent(f.journal, "sent xy"));
    // 3 MiB is more than a socket is likely to take in one write, so the rest has to wait its turn
    // and still come before the end.
    c->send(std::vector<uint8_t>(3 << 20, 'z'), sent(f.journal, "sent big"));
    c->sendFinal(sent(f.journal, "final"));
    c->send({'!'}, sent(f.journal, "after final"));
    std::string got = client.readToEnd();
    EXPECT_TRUE(client.ended());
    // 2 + 3145728 bytes: the "!" sent after the final marker did not go out.
    EXPECT_EQ(got.size(), 2u + (3 << 20));
    EXPECT_TRUE(got.starts_with("xyzzz"));
    ASSERT_TRUE(f.journal->waitFor("after final error " + std::to_string(EPIPE)));
    std::vector<std::string> sends;
    for (auto& l : f.journal->lines.snapshot())
        if (!l.starts_with("recv") && !l.starts_with("state")) sends.push_back(l);
    // 32 is EPIPE on Linux. The list also shows that the failed send did not overtake the ones
    // before it.
    EXPECT_EQ(sends, (std::vector<std::string>{"sent xy", "sent big", "final", "after final error 32"}));
}

TEST(Listener, CancellingAConnectionCompletesItsOperationsWithECANCELED) {
    Fixture f;
    ASSERT_TRUE(f.listener);
    f.listener->start(f.queue);
    LoopbackClient client(f.listener->port());
    auto c = f.journal->waitForConnection(0);
    ASSERT_TRUE(c);
    // Nothing is ever sent to it, so this receive is still open when the cancel comes.
    c->receive(10, into(f.journal, "pending"));
    c->cancel();
    std::string canceled = std::to_string(ECANCELED);
    ASSERT_TRUE(f.journal->waitFor("pending:|error " + canceled));
    c->receive(10, into(f.journal, "later"));
    c->send({'a'}, sent(f.journal, "send"));
    ASSERT_TRUE(f.journal->waitFor("later:|error " + canceled));
    ASSERT_TRUE(f.journal->waitFor("send error " + canceled));
    // The peer sees a normal end of the stream, without the "a".
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(client.ended());
}

TEST(Listener, APeerThatVanishesFailsTheSendUnderWay) {
    Fixture f;
    ASSERT_TRUE(f.listener);
    f.listener->start(f.queue);
    auto client = std::make_unique<LoopbackClient>(f.listener->port(), 4096);
    auto c = f.journal->waitForConnection(0);
    ASSERT_TRUE(c);
    // Far more than the buffers hold: it stays under way until the peer is gone.
    c->send(std::vector<uint8_t>(64 << 20, 'q'), sent(f.journal, "send"));
    // The first bytes show that the send has begun before the client breaks off.
    client->read(1000, 30);
    client->abort();
    bool failed = f.journal->lines.waitUntil(
        [](const std::vector<std::string>& lines) {
            // Any error code will do: depending on timing, a vanished peer shows up as a reset or
            // as a broken pipe.
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("send error "); });
        },
        30);
    EXPECT_TRUE(failed);
}

TEST(Listener, CancelledListenerRefusesNewcomersButItsConnectionsGoOn) {
    Fixture f;
    ASSERT_TRUE(f.listener);
    f.listener->start(f.queue);
    uint16_t port = f.listener->port();
    LoopbackClient client(port);
    auto c = f.journal->waitForConnection(0);
    ASSERT_TRUE(c);
    f.listener->cancel();
    f.listener->cancel();
    ASSERT_TRUE(f.journal->waitFor("state:cancelled"));
    EXPECT_EQ(f.listener->state(), Listener::State::cancelled);
    // Tries with a new client each time, in case the port closes a little after the state is
    // reported. Only ECONNREFUSED counts, so some other connection error does not pass for it.
    bool refused = test::waitUntil(
        [&] {
            LoopbackClient late(port);
            return !late.connected() && late.connectError() == ECONNREFUSED;
        },
        30, 0.02);
    EXPECT_TRUE(refused);

    c->receive(10, into(f.journal));
    client.send("still here");
    ASSERT_TRUE(f.journal->waitFor("recv:still here"));
    // Completions may be left out.
    c->send({'o', 'k'});
    c->sendFinal();
    EXPECT_EQ(client.readToEnd(), "ok");
}

TEST(Listener, ItsThreadLastsWhileTheListenerOrAConnectionDoesAndIsJoinedAfterTheLast) {
    Fixture f;
    ASSERT_TRUE(f.listener);
    f.queue->sync([] {});  // the test queue's thread exists from here on
    const size_t threadsBefore = test::threadCount();
    f.listener->start(f.queue);
    LoopbackClient client(f.listener->port());
    auto c = f.journal->waitForConnection(0);
    ASSERT_TRUE(c);
    // Drops the journal's reference, so `c` is the only one the test still holds.
    f.journal->connections.clear();

    // The listener goes, without a cancel first: its connection still carries bytes.
    f.listener.reset();
    // Dropping the last reference reports the same state as cancel() does.
    ASSERT_TRUE(f.journal->waitFor("state:cancelled"));
    c->receive(10, into(f.journal));
    client.send("still here");
    ASSERT_TRUE(f.journal->waitFor("recv:still here"));

    // The last owner goes while the peer keeps its side open: the stream ends and the thread is joined.
    c->receive(10, into(f.journal));
    // The open receive does not keep the connection alive; it completes with ECANCELED when the
    // owner goes.
    c.reset();
    ASSERT_TRUE(f.journal->waitFor("recv:|error " + std::to_string(ECANCELED)));
    EXPECT_EQ(client.readToEnd(30), "");
    // Polled, since the thread may end a little after the stream. Fewer threads than before are
    // fine too, as an unrelated one may have ended.
    EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() <= threadsBefore; }, 30))
        << test::threadCount() << " threads, " << threadsBefore << " before";
}

TEST(Listener, NeverStartedListenerStillClosesItsPort) {
    auto made = Listener::make("127.0.0.1");
    ASSERT_TRUE(made);
    // Moved out, so `made` keeps no second reference and the reset below drops the last one.
    std::shared_ptr<Listener> listener = std::move(made).value();
    uint16_t port = listener->port();
    listener.reset();
    LoopbackClient late(port);
    EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace mira
