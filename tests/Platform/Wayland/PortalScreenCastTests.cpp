// The ScreenCast portal's answers as the wrapper reports them, against a stand-in portal on a
// private bus: each way of failing keeps its own code, so that callers can tell a person's no
// from a portal that misbehaved.
#include <gtest/gtest.h>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"
#include "Kit/PrivateBus.h"
#include "Kit/WaylandDesktop.h"
#include "Platform/Wayland/PortalScreenCast.h"

namespace mira {
namespace {

using test::FakeScreenCastPortal;

class PortalScreenCastTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::PrivateBus bus{dir.path(), "session"};
    test::ScopedEnvironment env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
};

TEST_F(PortalScreenCastTest, EachFailureHasItsCode) {
    auto none = PortalScreenCast::connect();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().domain, PortalScreenCast::kDomain);
    EXPECT_EQ(none.error().code, PortalScreenCast::unavailable);
    EXPECT_EQ(none.error().message(), "the desktop offers no screen-sharing portal");

    struct Case {
        const char* name;
        FakeScreenCastPortal::Options portal;
        int code;
        const char* text;
    } cases[] = {
        {"session refused", {.createSession = 1}, PortalScreenCast::refused, "screen sharing was refused"},
        {"sources cancelled", {.selectSources = 2}, PortalScreenCast::refused, "choosing what to share was cancelled"},
        {"chooser closed", {.start = 2}, PortalScreenCast::refused, "choosing what to share was cancelled"},
        {"chooser left open", {.answerStart = false}, PortalScreenCast::refused,
         "the desktop did not answer Start in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreenCastPortal portal(bus.address(), c.portal);
        auto connected = PortalScreenCast::connect();
        ASSERT_TRUE(connected) << connected.error().message();
        auto started = (*connected)->start(PortalScreenCast::monitor, "", 0.5);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().domain, PortalScreenCast::kDomain);
        EXPECT_EQ(started.error().code, c.code);
        EXPECT_EQ(started.error().message(), c.text);
    }
}

TEST_F(PortalScreenCastTest, AStartedSessionWithoutARemoteFails) {
    FakeScreenCastPortal portal(bus.address(), {.nodeId = 57, .restoreToken = "again", .width = 803, .height = 451});
    auto connected = PortalScreenCast::connect();
    ASSERT_TRUE(connected) << connected.error().message();
    auto& cast = *connected;
    // Before a session there is nothing to open.
    auto early = cast->openPipeWireRemote();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, PortalScreenCast::failed);

    auto started = cast->start(PortalScreenCast::window, "", 10);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->nodeId, 57u);
    EXPECT_EQ(started->restoreToken, "again");
    // The window's size is read from among the stream's other properties.
    EXPECT_EQ(started->width, 803);
    EXPECT_EQ(started->height, 451);
    auto fd = cast->openPipeWireRemote();
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().code, PortalScreenCast::failed);
    EXPECT_EQ(fd.error().message(), "the portal gave no PipeWire remote");
}

}  // namespace
}  // namespace mira
