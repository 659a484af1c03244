// A Bonjour endpoint resolved by a real avahi-daemon. Everything runs inside private network
// and mount namespaces made by the test: mDNS stays on that namespace's loopback interface,
// and the daemon's run-time folder is a private one.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "Cast/Channel/CastAddressFinder.h"
#include "Cast/Channel/CastChannel.h"
#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/FakeTV.h"
#include "Kit/Wait.h"
#include "Platform/Runtime/Defaults.h"

namespace mira {
namespace {

using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, so the polls below can start before a
// daemon has created its log.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a chain in which each link needs the one before: a private system bus, avahi-daemon on
// that bus, a published service, and then the channel that resolves it. The test waits for a sign
// of readiness after each process it starts.
TEST(CastChannelBonjour, ResolvesTheServiceThroughTheDaemonWithoutFallingBack) {
    test::ScopedEnvironment env;
    // The tools are looked for before the namespaces are entered, so a skip for a missing tool
    // leaves the process where it was.
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    if (!test::enterPrivateNetwork(true)) GTEST_SKIP() << "no private namespaces: " << std::strerror(errno);
    mkdir("/run/avahi-daemon", 0755);

    test::TempDir dir;
    auto at = [&](const char* name) { return dir.path() / name; };
    // Static, so the folder outlasts this test and the process's log file keeps its place.
    static test::TempDir state("mira-state-");
    env.set("XDG_STATE_HOME", state.path());
    Defaults::useFileForTesting(at("defaults.json"));
    std::string bus = "unix:path=" + at("bus").string();
    // D-Bus clients read the system bus address from this variable, so it is set before
    // avahi-daemon and the channel connect.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", bus);
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before dbus-daemon reads it. The policy lets any user own any name, which
        // avahi-daemon needs to claim its own on this bus.
        std::ofstream(at("bus.conf")) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>)" << bus << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/>
<allow receive_type="error"/></policy></busconfig>
)";
        std::ofstream(at("avahi.conf")) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                           "[wide-area]\nenable-wide-area=no\n"
                                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }
    test::ChildProcess dbus({"dbus-daemon", "--nofork", "--config-file=" + at("bus.conf").string()}, {}, at("dbus.log"));
    // The socket file appears once the bus listens; avahi-daemon started earlier could find no bus
    // to join.
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(at("bus")); }, 10)) << readFile(at("dbus.log"));
    test::ChildProcess avahi({"avahi-daemon", "-f", at("avahi.conf").string(), "--no-drop-root", "--no-chroot", "--no-rlimits"},
                             {}, at("avahi.log"));
    ASSERT_TRUE(test::waitUntil([&] { return readFile(at("avahi.log")).find("Server startup complete") != std::string::npos; }, 15))
        << readFile(at("avahi.log"));

    // In this namespace the TV may take the address the daemon announces.
    test::FakeTV tv(test::FakeTV::Options{.host = "127.0.0.1"});
    std::string service = "Chromecast-00112233445566778899aabbccddeeff";
    // The id in the TXT record is the same as the one at the end of the service name.
    test::ChildProcess publish({"avahi-publish", "-s", service, "_googlecast._tcp", "8009", "id=00112233445566778899aabbccddeeff"},
                               {}, at("publish.log"));
    ASSERT_TRUE(test::waitUntil([&] { return readFile(at("publish.log")).find("Established") != std::string::npos; }, 15))
        << readFile(at("publish.log"));

    // Marks the end of the log before the channel exists, so the later search for the fallback
    // message covers just this channel's lines.
    size_t logStart = readFile(Log::fileURL()).size();
    auto ch = CastChannel::make(Endpoint::service(service));
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    // The outer optional says whether the channel has closed, the inner one whether it gave a
    // reason.
    std::optional<std::optional<std::string>> closed;
    ch->onClose = [&](std::optional<std::string> reason) {
        std::lock_guard lk(mu);
        closed = reason;
        cv.notify_all();
    };
    ch->start([&] {
        std::lock_guard lk(mu);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock lk(mu);
        // A close also ends the wait, so a failed connection shows its reason at once instead of
        // running out the ten seconds.
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ready || closed; }));
        ASSERT_TRUE(ready) << closed->value_or("");
    }
    EXPECT_EQ(ch->remoteIP(), "127.0.0.1");
    EXPECT_EQ(CastAddressFinder::cached(service), "127.0.0.1");
    EXPECT_TRUE(tv.waitFor(CastNamespace::connection, "CONNECT"));
    // Without this check a slow lookup rescued by the address finder could pass for one that the
    // daemon answered.
    EXPECT_EQ(readFile(Log::fileURL()).find("TV lookup is slow", logStart), std::string::npos);
    ch->close();
    std::unique_lock lk(mu);
    // The handlers use mu, cv and closed by reference, so the test gives the close up to five
    // seconds to be reported before these go out of scope.
    cv.wait_for(lk, 5s, [&] { return closed.has_value(); });
}

}  // namespace
}  // namespace mira
