/*
 * Runs a Connection against a fake TV and checks what it reports and in which order. State,
 * receive and send handlers each write a line of text into a shared journal, and the tests wait
 * for a line before they go on, because reports come in on a queue and not on the test's thread.
 * Whole snapshots are then compared, so an extra or misplaced report fails too. Completions share
 * ownership of the journal, so one that runs late still has somewhere to write.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Kit/CallRecorder.h"
#include "Kit/FakeTV.h"
#include "Kit/Wait.h"
#include "Platform/Net/Connection.h"

namespace mira {
namespace {

// Everything a connection reported, in order, as text: "state:ready", "recv:abc", "recv:ab|end", …
using Journal = test::CallRecorder<std::string>;

// There is no default case, so a compiler can point out a state added later; the return after the
// switch covers values outside the enum.
const char* name(Connection::State s) {
    switch (s) {
    case Connection::State::setup: return "setup";
    case Connection::State::preparing: return "preparing";
    case Connection::State::ready: return "ready";
    case Connection::State::waiting: return "waiting";
    case Connection::State::failed: return "failed";
    case Connection::State::cancelled: return "cancelled";
    }
    return "?";
}

// Each call gives one line with data, end and error in that order: two last bytes with the end of
// the stream become "recv:kl|end".
Connection::ReceiveCompletion into(const std::shared_ptr<Journal>& j) {
    return [j](std::vector<uint8_t> data, bool complete, std::optional<Error> error) {
        std::string line = "recv:" + std::string(data.begin(), data.end());
        if (complete) line += "|end";
        if (error) line += "|" + error->message();
        j->add(line);
    };
}

TEST(Connection, DeliversExactLengthsInOrderThenTheEndOfTheStream) {
    test::FakeTV tv;
    auto j = std::make_shared<Journal>();
    auto conn = Connection::make(tv.endpoint());
    conn->setStateHandler([j](Connection::State s, const std::optional<Error>&) { j->add(std::string("state:") + name(s)); });
    // Receives asked before the connection is up wait for it.
    conn->receive(3, into(j));
    conn->receive(1, into(j));
    conn->receive(6, into(j));
    conn->start(Queue::make("test.conn"));
    ASSERT_TRUE(tv.waitForConnection());
    // The pieces of 2, 5 and 3 bytes are cut across the requests for 3, 1 and 6: "abc" is joined
    // from two pieces, and "cdefg" is spread over three receives.
    for (const char* piece : {"ab", "cdefg", "hij"}) tv.sendRaw(std::vector<uint8_t>(piece, piece + strlen(piece)));
    ASSERT_TRUE(j->waitFor("recv:efghij"));
    // Asks for 4 bytes when only 2 will come: the end of the stream completes a receive with what
    // there is.
    conn->receive(4, into(j));
    tv.sendRaw({'k', 'l'});
    tv.closeConnection();
    ASSERT_TRUE(j->waitFor("recv:kl|end"));
    EXPECT_EQ(conn->remoteAddress(), tv.host());

    // A receive asked after the end completes too, with no data and the end mark.
    conn->receive(4, into(j));
    ASSERT_TRUE(j->waitFor("recv:|end"));
    conn->cancel();
    // Cancelling twice is allowed and must not be reported twice.
    conn->cancel();
    ASSERT_TRUE(j->waitFor("state:cancelled"));
    EXPECT_EQ(j->snapshot(), (std::vector<std::string>{"state:preparing", "state:ready", "recv:abc", "recv:d", "recv:efghij",
                                                       "recv:kl|end", "recv:|end", "state:cancelled"}));
}

TEST(Connection, FinalMarkerEndsOurSideAfterQueuedBytes) {
    test::FakeTV tv;
    auto j = std::make_shared<Journal>();
    auto conn = Connection::make(tv.endpoint());
    // Everything is queued before start(), so the order of the completions follows from the calls
    // and not from timing.
    for (int i = 0; i < 3; ++i)
        conn->send(CastMessage::encode("s", "r", CastNamespace::receiver, R"({"type":"GET_STATUS"})"),
                   [j](std::optional<Error> e) { j->add(e ? "sent|" + e->message() : "sent"); });
    conn->sendFinal([j](std::optional<Error> e) { j->add(e ? "final|" + e->message() : "final"); });
    // Nothing can follow the final marker: this send completes with the text of EPIPE, after those
    // queued before it.
    conn->send({1, 2, 3}, [j](std::optional<Error> e) { j->add(e ? "late|" + e->message() : "late"); });
    conn->start(Queue::make("test.conn"));
    ASSERT_TRUE(tv.waitForDisconnect());
    EXPECT_EQ(tv.count(CastNamespace::receiver, "GET_STATUS"), 3u);
    ASSERT_TRUE(j->waitFor("late|Broken pipe"));
    EXPECT_EQ(j->snapshot(), (std::vector<std::string>{"sent", "sent", "sent", "final", "late|Broken pipe"}));
}

// A completion may hold the connection's owner, which holds the connection: one left in a list that
// no worker reads any more would keep both alive for ever.
TEST(Connection, WhatIsAskedOnceItHasEndedCompletesAndHoldsNothing) {
    test::FakeTV tv;
    auto j = std::make_shared<Journal>();
    // Each completion takes a copy, so the use count shows how many completions are still kept
    // somewhere.
    auto held = std::make_shared<int>(0);
    // The completions outlive this call, so they copy `j` and `held`; `tag` is a bare pointer and
    // must be a string literal.
    auto askAll = [&](const std::shared_ptr<Connection>& conn, const char* tag) {
        conn->send({1}, [j, held, tag](std::optional<Error> e) { j->add(std::string(tag) + "send|" + (e ? e->message() : "")); });
        conn->sendFinal([j, held, tag](std::optional<Error> e) { j->add(std::string(tag) + "final|" + (e ? e->message() : "")); });
        conn->receive(1, [j, held, tag](std::vector<uint8_t>, bool, std::optional<Error> e) {
            j->add(std::string(tag) + "recv|" + (e ? e->message() : ""));
        });
    };

    // Ended after it ran.
    auto ran = Connection::make(tv.endpoint());
    ran->setStateHandler([j](Connection::State s, const std::optional<Error>&) { j->add(std::string("state:") + name(s)); });
    ran->start(Queue::make("test.conn"));
    ASSERT_TRUE(tv.waitForConnection());
    ran->cancel();
    // Waiting for this state makes sure that what is asked next comes after the end and not during
    // it.
    ASSERT_TRUE(j->waitFor("state:cancelled"));
    askAll(ran, "ran.");
    for (const char* line : {"ran.send|Operation canceled", "ran.final|Operation canceled", "ran.recv|Operation canceled"})
        EXPECT_TRUE(j->waitFor(line)) << line;

    // Never started: what was asked goes with the cancel, and what is asked after it at once.
    auto never = Connection::make(tv.endpoint());
    askAll(never, "never.");
    never->cancel();
    askAll(never, "never.");
    // Three rounds of three completions took nine copies; a count of 1 means that only the test's
    // own is left. It is polled because a completion can be destroyed a moment after it has
    // written its line.
    EXPECT_TRUE(test::waitUntil([&] { return held.use_count() == 1; }, 10));
    EXPECT_EQ(never->state(), Connection::State::cancelled);
}

}  // namespace
}  // namespace mira
