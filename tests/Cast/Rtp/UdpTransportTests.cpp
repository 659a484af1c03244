/*
 * Runs a UDP transport against real loopback sockets and checks its error values, its fan-out of
 * received datagrams, its shutdown and its batched sending. The first test only constructs
 * transports that must throw. The second passes one datagram each way through a test receiver,
 * then closes the transport and checks that traffic stops in both directions. The third reads from
 * a plain socket instead, so datagram boundaries show up just as the kernel delivers them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include "Cast/Rtp/UdpTransport.h"
#include "Kit/RtpTestReceiver.h"

using namespace mira;

TEST(UdpTransport, CreationErrorsCarryDomainCodeAndMessage) {
    struct Case {
        const char* host;
        int code;
        std::string messagePrefix;
    } cases[] = {
        {"tv.local", UdpTransport::badAddress, "Bad receiver address tv.local"},
        {"192.168.1", UdpTransport::badAddress, "Bad receiver address 192.168.1"},
        // Linux refuses a broadcast destination without SO_BROADCAST; nothing is sent.
        {"255.255.255.255", UdpTransport::connectFailed, "connect() failed: EACCES"},
    };
    for (const Case& c : cases) {
        try {
            UdpTransport t(c.host, 9);
            ADD_FAILURE() << c.host << " was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain, "UdpTransport");
            EXPECT_EQ(e.code, c.code) << c.host;
            // Searching backwards from position 0 can match only at index 0, so this is a
            // starts-with check and the text after the prefix is free to vary.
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
    // One datagram makes two entries, one from each handler, so the wait is for 2.
    ASSERT_TRUE(tv.waitUntil([&] { return count() == 2; }, 5));
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1"}));

    t.close();
    EXPECT_FALSE(t.isOpen());
    EXPECT_EQ(t.send(hello), EBADF);
    const uint8_t two[] = {'2'};
    tv.sendRaw(two);
    // The descriptor goes once the receive thread has left its loop (within its 200 ms time-out).
    EXPECT_TRUE(t.waitUntilClosed(5));
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(tv.datagrams(), 1u);
}

// A frame's packets lie back to back in one buffer and may leave as one segmented message;
// whatever way they go, the TV must see each datagram whole and in order.
TEST(UdpTransport, SendManyDeliversEachDatagramWholeAndInOrder) {
    int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // All 53 datagrams (51 from the frame, 2 loose) are sent before the first recv, so the socket
    // has to queue about 72 kB.
    int big = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname reads it back for the
    // transport.
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    UdpTransport t("127.0.0.1", ntohs(addr.sin_port));

    // 50 equal packets and a shorter last one in one buffer, then two loose datagrams.
    std::vector<uint8_t> frame(50 * 1400 + 300);
    // Adding the packet index makes each packet start differently: byte 0 of packet k is 121 * k
    // mod 256, so swapped packets fail the comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i / 1400 + i);
    std::vector<uint8_t> a(1400, 0xAA), b(20, 0xBB);
    std::vector<std::span<const uint8_t>> datagrams;
    for (size_t at = 0; at < frame.size(); at += 1400)
        datagrams.emplace_back(frame.data() + at, std::min<size_t>(1400, frame.size() - at));
    datagrams.emplace_back(a);
    datagrams.emplace_back(b);
    ASSERT_EQ(t.sendMany(datagrams), 0);

    // A lost datagram then makes recv return -1 after 5 s and fails the size check instead of
    // hanging the test.
    timeval timeout{5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    uint8_t buffer[65536];
    for (size_t i = 0; i < datagrams.size(); ++i) {
        ssize_t n = ::recv(rx, buffer, sizeof buffer, 0);
        ASSERT_EQ(n, ssize_t(datagrams[i].size())) << i;
        EXPECT_TRUE(std::equal(datagrams[i].begin(), datagrams[i].end(), buffer)) << i;
    }
    ::close(rx);
}
