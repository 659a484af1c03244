#include <gtest/gtest.h>

#include <cstring>

#include "Kit/CallRecorder.h"
#include "Kit/FakeTV.h"
#include "Platform/Net/Connection.h"

namespace mira {
namespace {

// Everything a connection reported, in order, as text: "state:ready", "recv:abc", "recv:ab|end", …
using Journal = test::CallRecorder<std::string>;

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
    for (const char* piece : {"ab", "cdefg", "hij"}) tv.sendRaw(std::vector<uint8_t>(piece, piece + strlen(piece)));
    ASSERT_TRUE(j->waitFor("recv:efghij"));
    conn->receive(4, into(j));
    tv.sendRaw({'k', 'l'});
    tv.closeConnection();
    ASSERT_TRUE(j->waitFor("recv:kl|end"));
    EXPECT_EQ(conn->remoteAddress(), tv.host());

    conn->receive(4, into(j));
    ASSERT_TRUE(j->waitFor("recv:|end"));
    conn->cancel();
    conn->cancel();
    ASSERT_TRUE(j->waitFor("state:cancelled"));
    EXPECT_EQ(j->snapshot(), (std::vector<std::string>{"state:preparing", "state:ready", "recv:abc", "recv:d", "recv:efghij",
                                                       "recv:kl|end", "recv:|end", "state:cancelled"}));
}

TEST(Connection, FinalMarkerEndsOurSideAfterQueuedBytes) {
    test::FakeTV tv;
    auto j = std::make_shared<Journal>();
    auto conn = Connection::make(tv.endpoint());
    for (int i = 0; i < 3; ++i)
        conn->send(CastMessage::encode("s", "r", CastNamespace::receiver, R"({"type":"GET_STATUS"})"),
                   [j](std::optional<Error> e) { j->add(e ? "sent|" + e->message() : "sent"); });
    conn->sendFinal([j](std::optional<Error> e) { j->add(e ? "final|" + e->message() : "final"); });
    conn->send({1, 2, 3}, [j](std::optional<Error> e) { j->add(e ? "late|" + e->message() : "late"); });
    conn->start(Queue::make("test.conn"));
    ASSERT_TRUE(tv.waitForDisconnect());
    EXPECT_EQ(tv.count(CastNamespace::receiver, "GET_STATUS"), 3u);
    ASSERT_TRUE(j->waitFor("late|Broken pipe"));
    EXPECT_EQ(j->snapshot(), (std::vector<std::string>{"sent", "sent", "sent", "final", "late|Broken pipe"}));
}

}  // namespace
}  // namespace mira
