/*
 * Checks a UDP transport's constructor errors, then its delivery and shutdown over loopback. The
 * error cases compare plain numeric codes, 2 for an address that does not parse and 3 for a
 * refused connect. The delivery test sends one datagram each way, closes the transport, and then
 * expects both the handler entries and the receiver's count to stay where they were.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "Cast/UdpTransport.h"
#include "Kit/RtpTestReceiver.h"

using namespace mira;

TEST(UdpTransport, CreationErrorsCarryDomainCodeAndMessage) {
    struct Case {
        const char* host;
        int code;
        std::string messagePrefix;
    } cases[] = {
        {"tv.local", 2, "Bad receiver address tv.local"},
        {"192.168.1", 2, "Bad receiver address 192.168.1"},
        // Linux refuses a broadcast destination without SO_BROADCAST; nothing is sent.
        {"255.255.255.255", 3, "connect() failed: EACCES"},
    };
    for (const Case& c : cases) {
        try {
            UdpTransport t(c.host, 9);
            ADD_FAILURE() << c.host << " was accepted";
        } catch (const UdpTransport::Error& e) {
            EXPECT_EQ(e.domain(), "UdpTransport");
            EXPECT_EQ(e.code(), c.code) << c.host;
            EXPECT_EQ(std::string(e.what()).rfind(c.messagePrefix, 0), 0u) << e.what();
        }
    }
}

TEST(UdpTransport, HandsDatagramsToEveryHandlerUntilClosedThenReleasesTheSocket) {
    test::RtpTestReceiver tv("127.0.0.1");
    UdpTransport t("127.0.0.1", tv.port());
    EXPECT_GT(t.sendBufferBytes(), 0);

    std::mutex mu;
    std::vector<std::string> seen;
    // The loop variable is captured by value because the handlers run after the loop has ended;
    // the mutex and the list outlive it and are taken by reference.
    for (const char* name : {"a", "b"})
        t.addHandler([&, name](std::span<const uint8_t> d) {
            std::lock_guard lk(mu);
            seen.push_back(name + std::string(d.begin(), d.end()));
        });
    auto count = [&] {
        std::lock_guard lk(mu);
        return seen.size();
    };

    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(t.send(hello), 0);
    ASSERT_TRUE(tv.waitUntil([&] { return tv.datagrams() == 1; }, 5));
    const uint8_t one[] = {'1'};
    ASSERT_TRUE(tv.sendRaw(one));
    ASSERT_TRUE(tv.waitUntil([&] { return count() == 2; }, 5));
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1"}));

    t.close();
    EXPECT_FALSE(t.isOpen());
    EXPECT_EQ(t.send(hello), EBADF);
    const uint8_t two[] = {'2'};
    tv.sendRaw(two);
    // The descriptor goes once the receive thread has left its loop (within its 200 ms time-out).
    EXPECT_TRUE(t.waitUntilClosed(5));
    // Still the two entries from the first datagram: the one sent after close reached neither
    // handler.
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(tv.datagrams(), 1u);
}
