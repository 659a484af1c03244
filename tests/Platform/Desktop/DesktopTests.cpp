// The desktop's programs and services: xdg-open, xdg-email and settings programs are fakes on a
// private PATH that record their arguments; the file manager and the login manager are fakes on
// message buses of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Kit/ChildProcess.h"
#include "Kit/DesktopFakes.h"
#include "Kit/Environment.h"
#include "Kit/PrivateBus.h"
#include "Kit/Wait.h"
#include "Platform/Desktop/Activity.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/Mail.h"
#include "Platform/Desktop/Programs.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/Process.h"

namespace mira {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

TEST(Workspace, OpensAddressesAsOneArgumentOfXdgOpen) {
    test::FakePrograms p;
    EXPECT_FALSE(Workspace::open("https://example.org/guide"));  // no xdg-open installed
    p.install("xdg-open");
    // The space, semicolon, dollar sign, ampersand and backticks would each change meaning in a
    // shell. If the address went through one, or were split into words, the fake would record
    // something other than this single unchanged argument.
    const std::string address = "https://example.org/a b;$(touch x)&c=`d`";
    ASSERT_TRUE(Workspace::open(address));
    EXPECT_EQ(p.args("xdg-open"), (Args{address}));

    // An address that xdg-open would take for an option is not handed over.
    p.clear("xdg-open");
    // The record of the successful open above has to be cleared first, or the last check would
    // find that run instead of proving that both refusals started nothing.
    EXPECT_FALSE(Workspace::open("--manual"));
    EXPECT_FALSE(Workspace::open(""));
    EXPECT_FALSE(p.ran("xdg-open"));
}

TEST(Workspace, SettingsAddressesOpenTheDesktopsOwnSettingsProgram) {
    test::FakePrograms p;
    test::ScopedEnvironment env;  // after p: undone first
    const std::string display(Workspace::displaySettingsAddress), privacy(Workspace::privacySettingsAddress);
    p.install("xdg-open");
    // No settings program known here: nothing opens, not even xdg-open.
    EXPECT_FALSE(Workspace::canOpen(display));
    EXPECT_FALSE(Workspace::open(display));
    EXPECT_TRUE(Workspace::canOpen("https://example.org"));
    EXPECT_FALSE(Workspace::open("x-apple.systempreferences:com.apple.preference.sound"));

    // With both programs installed, what is on the PATH no longer settles the choice. The desktop
    // variable has to, and the unknown settings page below is refused for its address, not for
    // want of a program.
    p.install("gnome-control-center");
    p.install("systemsettings");
    EXPECT_TRUE(Workspace::canOpen(display));
    EXPECT_TRUE(Workspace::canOpen(privacy));
    EXPECT_FALSE(Workspace::canOpen("x-apple.systempreferences:com.apple.preference.sound"));
    struct Case {
        const char* desktop;  // nullptr: unset
        std::string address;
        std::string program;
        Args args;
    };
    // XDG_CURRENT_DESKTOP may be a list separated by colons, so "ubuntu:GNOME" must be recognised
    // by its second name. The KDE case must pass over the GNOME program although that one is
    // installed and is the choice when the variable is unset.
    const Case cases[] = {
        {nullptr, display, "gnome-control-center", {"display"}},  // the first installed
        {"KDE", display, "systemsettings", {"kcm_kscreen"}},
        {"ubuntu:GNOME", display, "gnome-control-center", {"display"}},
        {"GNOME", privacy, "gnome-control-center", {"privacy"}},
    };
    for (const auto& c : cases) {
        // The variable is set or unset in every round, because a value from the previous round, or
        // from the session running the tests, would otherwise pick the program.
        if (c.desktop) env.set("XDG_CURRENT_DESKTOP", c.desktop);
        else env.unset("XDG_CURRENT_DESKTOP");
        ASSERT_TRUE(Workspace::open(c.address)) << c.address;
        EXPECT_EQ(p.args(c.program), c.args) << (c.desktop ? c.desktop : "-");
        // Three of the four cases start the same program, so its record is emptied before the next
        // one is checked.
        p.clear(c.program);
    }
    // A privacy page that the running desktop does not have.
    fs::remove(p.bin() / "gnome-control-center");
    // Only systemsettings is left, and it serves the display page but not the privacy page. The
    // refused open must start neither it on some other page nor xdg-open as a last resort.
    env.set("XDG_CURRENT_DESKTOP", "KDE");
    EXPECT_FALSE(Workspace::canOpen(privacy));
    EXPECT_TRUE(Workspace::canOpen(display));
    EXPECT_FALSE(Workspace::open(privacy));
    EXPECT_FALSE(p.ran("systemsettings"));
    EXPECT_FALSE(p.ran("xdg-open"));
}

TEST(Workspace, FileAddressesEscapeEverythingButPlainCharacters) {
    EXPECT_EQ(Workspace::fileAddress("/tmp/Miravellon-Report-2025-03-01-1804.txt"),
              "file:///tmp/Miravellon-Report-2025-03-01-1804.txt");
    // A raw # or ? would begin a fragment or a query and cut the path short, and a raw % would
    // read as an escape. The é is escaped byte by byte from its UTF-8 form, giving %C3%A9, while
    // slashes stay as separators.
    EXPECT_EQ(Workspace::fileAddress("/home/a b/#1%?é.txt"), "file:///home/a%20b/%231%25%3F%C3%A9.txt");
}

TEST(Workspace, RevealShowsTheFileInTheFileManager) {
    test::FakePrograms p;
    test::ScopedEnvironment env;
    p.install("xdg-open");
    test::PrivateBus bus(p.folder(), "session");
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::FakeDBusService manager(bus.address(), "org.freedesktop.FileManager1",
                                  [](const auto&) { return test::FakeDBusService::Answer{}; });
    fs::path file = p.folder() / "report 1.txt";
    // Counts how often the log mentions the fallback. The log may already hold such lines from
    // other tests, so the test compares the count before and after rather than expecting zero.
    const auto fallbacks = [] {
        std::string log = test::readText(Log::fileURL());
        size_t n = 0;
        for (size_t at = log.find("opening its folder"); at != std::string::npos; at = log.find("opening its folder", at + 1)) ++n;
        return n;
    };
    const size_t before = fallbacks();
    Workspace::reveal(file);
    ASSERT_TRUE(manager.waitForCalls(1));
    auto call = manager.calls()[0];
    EXPECT_EQ(call.interface, "org.freedesktop.FileManager1");
    EXPECT_EQ(call.member, "ShowItems");
    // ShowItems takes a list of file addresses and a startup id. The fake's record holds both as
    // one flat list, hence the escaped address followed by an empty string.
    EXPECT_EQ(call.strings, (Args{Workspace::fileAddress(file), ""}));
    // Reveals run one at a time: once the second asks, the first has made its choice.
    Workspace::reveal(file);
    ASSERT_TRUE(manager.waitForCalls(2));
    EXPECT_EQ(fallbacks(), before);
    EXPECT_FALSE(p.ran("xdg-open"));
}

TEST(Workspace, RevealOpensTheFolderWhenNoFileManagerAnswers) {
    test::ScopedEnvironment env;
    struct Case {
        const char* name;
        bool refuses;  // a file manager that answers with an error; else no bus at all
    };
    for (const Case c : {Case{"no bus", false}, Case{"refused", true}}) {
        // Fresh fakes in each round keep the xdg-open record of the first case out of the second.
        // The bus and its manager are declared later, so they go first: the manager, then the bus
        // it is connected to, then the folder that the bus was given.
        test::FakePrograms p;
        p.install("xdg-open");
        std::unique_ptr<test::PrivateBus> bus;
        std::unique_ptr<test::FakeDBusService> manager;
        if (c.refuses) {
            bus = std::make_unique<test::PrivateBus>(p.folder(), "session");
            env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
            manager = std::make_unique<test::FakeDBusService>(
                bus->address(), "org.freedesktop.FileManager1",
                [](const auto&) { return test::FakeDBusService::Answer{"org.freedesktop.DBus.Error.Failed"}; });
        } else {
            // The address names a socket that does not exist. Merely unsetting the variable could
            // let a D-Bus client find the user's real session bus at its default place.
            env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (p.folder() / "none").string()));
        }
        // The folder "sub" is never created: the fallback passes on the parent of the given path,
        // and the fake only records it.
        Workspace::reveal(p.folder() / "sub" / "report.txt");
        EXPECT_EQ(p.args("xdg-open"), (Args{(p.folder() / "sub").string()})) << c.name;
    }
}

TEST(Programs, AHelperThatEndsIsReapedAndLeavesNoThreadBehind) {
    test::TempDir dir;
    const fs::path pidFile = dir.path() / "pid";
    ASSERT_TRUE(Process::run("/bin/true", {}));  // the spawner thread exists from here on
    const size_t threadsBefore = test::threadCount();
    // The shell writes its own process id and then ends with a non-zero status, so a helper that
    // fails has to be cleaned up too.
    ASSERT_TRUE(Programs::launch("/bin/sh", {"-c", "echo $$ > '" + pidFile.string() + "'; exit 3"}));
    // Waiting for the newline ensures that the whole number has been written. The newline is cut
    // off below, so "1234\n" gives /proc/1234.
    ASSERT_TRUE(test::waitForText(pidFile, "\n", 30));
    const std::string pid = test::readText(pidFile);
    const fs::path entry = "/proc/" + pid.substr(0, pid.size() - 1);
    // An ended child that nobody has waited for stays in /proc as a zombie, so only a reaped one
    // makes the entry disappear.
    EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(entry); }, 30)) << "not reaped";
    EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() <= threadsBefore; }, 30));
}

TEST(Mail, HandsSubjectBodyAndAttachmentToXdgEmail) {
    test::FakePrograms p;
    EXPECT_FALSE(Mail::available());
    EXPECT_FALSE(Mail::compose({"support@example.org"}, "s", "b", {}));
    p.install("xdg-email");
    EXPECT_TRUE(Mail::available());

    // The trailing newlines are part of the check: shell command substitution would strip them,
    // whereas a plain argument keeps them.
    const std::string body = "Please describe what happened, and which TV you were casting to:\n\n\n";
    fs::path report = p.folder() / "Miravellon-Report-2025-03-01-1804.txt";
    ASSERT_TRUE(Mail::compose({"support@example.org"}, "Miravellon problem report (1.0)", body, {report}));
    // The options come first and the recipient last, as a bare argument. That is why a recipient
    // starting with a dash has to be refused below.
    EXPECT_EQ(p.args("xdg-email"), (Args{"--utf8", "--subject", "Miravellon problem report (1.0)", "--body", body,
                                         "--attach", report.string(), "support@example.org"}));

    // A recipient that would read as an option is refused, and nothing starts.
    p.clear("xdg-email");
    EXPECT_FALSE(Mail::compose({"--attach=/etc/passwd"}, "s", "b", {}));
    EXPECT_FALSE(p.ran("xdg-email"));
}

TEST(LoginItem, EntryWritesThisProgramsPathSafely) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // Two layers of escaping apply. Inside the quotes of Exec a dollar sign, quote, backtick or
    // backslash gets a backslash before it, and then the entry file's string rules double every
    // backslash. So $ becomes \$ and then \\$, and a single backslash ends up as four. A percent
    // sign is doubled because a single one starts a field code.
    const Case cases[] = {
        {"/usr/bin/miravellon", R"(Exec="/usr/bin/miravellon")"},
        {"/opt/My Apps/miravellon", R"(Exec="/opt/My Apps/miravellon")"},
        {"/opt/a$b\"c`d/m", R"(Exec="/opt/a\\$b\\"c\\`d/m")"},
        {"/opt/back\\slash/m", R"(Exec="/opt/back\\\\slash/m")"},
        {"/opt/100%/m", R"(Exec="/opt/100%%/m")"},
    };
    for (const auto& c : cases) {
        std::string text = LoginItem::entryText(c.path);
        // The newlines on both sides make this match a whole line, so extra text before or after
        // the expected value fails.
        EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    }
    // A path with a line break yields no entry at all; written out raw, the break would end the
    // Exec line and start another.
    EXPECT_EQ(LoginItem::entryText("/opt/new\nline/m"), "");
}

TEST(LoginItem, RegistersAndUnregistersTheAutostartEntry) {
    test::ScopedEnvironment env;
    test::TempDir home;
    // A temporary home keeps the test away from the user's real autostart folder. XDG_CONFIG_HOME
    // has to be unset because it would take precedence over the .config folder in the home.
    env.set("HOME", home.path());
    env.unset("XDG_CONFIG_HOME");
    fs::path entry = home.path() / ".config" / "autostart" / "miravellon.desktop";
    EXPECT_EQ(LoginItem::entryPath(), entry);
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);

    auto check = [](const Result<void>& r) { return r ? testing::AssertionSuccess() : testing::AssertionFailure() << r.error().message(); };
    ASSERT_TRUE(check(LoginItem::registerApp()));
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::enabled);
    // The link /proc/self/exe names the running program, here the test binary, so that is the path
    // the entry must hold.
    EXPECT_EQ(test::readText(entry), LoginItem::entryText(fs::read_symlink("/proc/self/exe")));
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(check(LoginItem::registerApp()));  // again: the same one entry

    // A desktop told to skip the entry does not start it.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    // The file still exists at this point, so the status has to come from its contents and not
    // from its mere presence.
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);

    EXPECT_TRUE(check(LoginItem::unregisterApp()));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(check(LoginItem::unregisterApp()));  // nothing to remove is no failure
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);
}

TEST(LoginItem, AFolderThatCannotBeMadeIsAFailureWithAReason) {
    test::ScopedEnvironment env;
    test::TempDir home;
    fs::path blocker = home.path() / "config-is-a-file";
    std::ofstream(blocker) << "x";
    // The configuration folder is a regular file, so nothing can be created beneath it. Unlike
    // withdrawn permissions, this also stops a test run as root.
    env.set("XDG_CONFIG_HOME", blocker);
    auto registered = LoginItem::registerApp();
    ASSERT_FALSE(registered);
    EXPECT_FALSE(registered.error().message().empty());
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);
}

TEST(Activity, HoldsTheLoginManagersInhibitorUntilItEnds) {
    test::ScopedEnvironment env;
    struct Case {
        std::string refused;
        std::string what;
    };
    // In the first round the full request is granted. In the second the manager refuses
    // "idle:sleep", and the activity must ask again for "idle" alone, which makes two calls with
    // the granted one last.
    for (const Case& c : {Case{"", "idle:sleep"}, Case{"idle:sleep", "idle"}}) {
        test::TempDir dir;
        env.set("XDG_STATE_HOME", (dir.path() / "state"));
        test::PrivateBus bus(dir.path(), "system");
        env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        test::FakeLoginManager login(bus.address(), c.refused);

        auto activity = Activity::begin("Casting to TV");
        ASSERT_TRUE(test::waitUntil([&] { return activity->held(); }, 20)) << c.what;
        // The fake records a call once its answer is out: the refused one comes first.
        size_t expected = c.refused.empty() ? 1 : 2;
        ASSERT_TRUE(login.waitForCalls(expected));
        auto calls = login.calls();
        ASSERT_EQ(calls.size(), expected);
        EXPECT_EQ(calls.back().member, "Inhibit");
        // The arguments of Inhibit are, in order, what is blocked, who asks, the reason and the
        // mode.
        EXPECT_EQ(calls.back().strings, (Args{c.what, "Miravellon", "Casting to TV", "block"}));
        EXPECT_FALSE(login.released(0));
        activity->end();
        EXPECT_FALSE(activity->held());
        // The login manager's lock lasts as long as the file descriptor it handed out stays open.
        // The activity reports itself as not held at once, while the manager's side is given time
        // to notice the close.
        EXPECT_TRUE(login.released(10000));
        activity->end();  // again: nothing
    }
}

TEST(Activity, WithoutALoginManagerNothingIsHeld) {
    test::ScopedEnvironment env;
    test::TempDir dir;
    env.set("XDG_STATE_HOME", (dir.path() / "state"));
    test::useMissingSystemBus(dir.path(), env);
    auto activity = Activity::begin("Casting to TV");
    // The log line shows that the attempt is over. Checked any earlier, held() could be false
    // simply because no answer had come yet.
    ASSERT_TRUE(test::waitForText(Log::fileURL(), "The computer may sleep while casting", 20));
    EXPECT_FALSE(activity->held());
}

}  // namespace
}  // namespace mira
