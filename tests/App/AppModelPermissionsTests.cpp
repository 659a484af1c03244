// Permissions and system integration: screen access through a fake check in virtual time, the
// settings pages through fake programs, the login item in a private home, and the activity
// against a fake login manager on a private bus.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Kit/DesktopFakes.h"
#include "PlatformModelTest.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {
namespace {

// The screen-access and system-audio answers, how often each was asked, and how often on the
// main thread (which must never wait on a server); shared with background probes.
struct FakeScreenAccess {
    // The flags and counters are atomic because background probes and the test's own thread use
    // them at the same time. Access starts out refused, so a test that wants a grant has to set
    // it.
    std::atomic<bool> granted{false};
    std::atomic<int> checks{0}, audioChecks{0}, onMainThread{0};
    // Taken when the fixture builds this object, so it holds the thread that runs the test body
    // and drains the main queue.
    const std::thread::id mainThread = std::this_thread::get_id();

    void asked(std::atomic<int>& counter) {
        ++counter;
        if (std::this_thread::get_id() == mainThread) ++onMainThread;
    }
};

// Replaces the model's permission and relaunch hooks with counters, so tests can see what the
// model asked without touching the real desktop. Tests change the answers in between calls, and
// the hooks read them afresh each time.
class PermissionTest : public test::PlatformModelTest {
protected:
    // The two permission hooks capture their own copy of the shared pointer, not the fixture, so a
    // probe that is still running on another thread keeps its counters alive. The relaunch hooks
    // capture the fixture itself and change its plain integers.
    void adjust(AppModel::Platform& p) override {
        p.screenAccessGranted = [a = access] {
            a->asked(a->checks);
            return a->granted.load();
        };
        p.audioPermissionStatus = [a = access] {
            a->asked(a->audioChecks);
            return AudioCapturePermission::Status::undetermined;
        };
        p.startNewInstance = [this] {
            ++newInstances;
            return startSucceeds;
        };
        p.terminate = [this] { ++terminations; };
    }
    // Moves virtual time on and lets the main queue and the probes run.
    void advance(VirtualClock& clock, double seconds) {
        // The order matters: moving the clock makes timers due, the first drain runs what they
        // queued on the main queue, and the second drain delivers answers that probes posted back
        // in the meantime. With a single drain a probe's answer could still be pending when the
        // test looks.
        clock.advance(seconds);
        test::drainEvents();
        clock.settle();
        test::drainEvents();
    }
    std::shared_ptr<FakeScreenAccess> access = std::make_shared<FakeScreenAccess>();
    int newInstances = 0, terminations = 0;
    bool startSucceeds = true;
};

// Follows a refusal through to the grant: the poll notices the change, clears the waiting flag and
// the error, brings the application forward once and then stops.
TEST_F(PermissionTest, ThePollNoticesTheGrantAndResumesTheWaitingCast) {
    VirtualClock clock;
    auto m = make();
    int activated = 0;
    m->dialogs.activate = [&] { ++activated; };
    m->checkScreenPermissionAtCreation();  // refused: probe, then polling
    ASSERT_TRUE(test::runEventsUntil([&] { return !m->screenPermission(); }));
    test::drainEvents();
    m->startPermissionPolling();  // a second start: still one timer
    m->setWaitingForPermission(true);
    m->setLastError("Allow screen recording to cast");

    // Counted as a difference because the check at creation has already raised the total. The 1.5
    // s step covers one tick; a second timer from the repeated start would make the difference 2.
    int before = access->checks;
    advance(clock, 1.5);
    EXPECT_EQ(access->checks - before, 1);  // one tick: one probe
    EXPECT_TRUE(m->waitingForPermission());

    access->granted = true;
    advance(clock, 1.5);
    EXPECT_TRUE(m->screenPermission());
    EXPECT_FALSE(m->waitingForPermission());
    EXPECT_FALSE(m->lastError());
    EXPECT_EQ(activated, 1);

    before = access->checks;
    // Ten times the step that gave one check, so a poll still running would certainly raise the
    // count.
    advance(clock, 15.0);
    EXPECT_EQ(access->checks, before);  // the poll has ended
}

// The same grant as above, but nothing is waiting for it: only the permission may change, while
// the error of the cast in progress stays and the application does not come forward.
TEST_F(PermissionTest, AGrantWithoutAWaitingCastKeepsTheErrorOfARunningCast) {
    VirtualClock clock;
    auto m = make();
    int activated = 0;
    m->dialogs.activate = [&] { ++activated; };
    m->startPermissionPolling();
    m->setPhase(AppModel::Phase::connecting);
    m->setLastError("Something else");
    access->granted = true;
    advance(clock, 1.5);
    EXPECT_TRUE(m->screenPermission());
    EXPECT_EQ(m->lastError(), "Something else");
    EXPECT_EQ(activated, 0);
    // The phase was set by hand with no cast behind it, so it is put back by hand too.
    m->setPhase(AppModel::Phase::idle);
}

TEST_F(PermissionTest, BecomingActiveRechecksAccess) {
    auto m = make();
    // Covers both directions: access can be granted and also withdrawn while the application is in
    // the background. The answer arrives later through the event loop, hence the wait in each
    // round.
    for (bool granted : {false, true, false}) {
        access->granted = granted;
        m->recheckPermissionsOnActivation();
        ASSERT_TRUE(test::runEventsUntil([&] { return m->screenPermission() == granted; })) << granted;
    }
}

TEST_F(PermissionTest, RefusedRequestsOpenThePrivacySettings) {
    test::FakePrograms programs;
    test::ScopedEnvironment local;  // after programs: undone first
    programs.install("gnome-control-center");
    local.set("XDG_CURRENT_DESKTOP", "GNOME");
    auto m = make();

    // Granted: the answer arrives, and nothing opens.
    m->setScreenPermission(false);
    // The permission was just set to false, so the wait below can end only when the probe's answer
    // has come in.
    access->granted = true;
    m->requestScreenPermission();
    ASSERT_TRUE(test::runEventsUntil([&] { return m->screenPermission(); }));
    EXPECT_FALSE(programs.ran("gnome-control-center"));

    // Now the model holds true from the step before, so seeing false again proves that a new
    // answer arrived and not a leftover.
    access->granted = false;
    m->requestScreenPermission();
    ASSERT_TRUE(test::runEventsUntil([&] { return !m->screenPermission(); }));
    EXPECT_EQ(programs.args("gnome-control-center"), std::vector<std::string>{"privacy"});
    // Forgets the first run; otherwise the wait for the system audio page would be satisfied at
    // once by the earlier start.
    programs.clear("gnome-control-center");

    // No permission prompt for system audio exists here: the settings page opens.
    m->allowSystemAudio();
    ASSERT_TRUE(test::runEventsUntil([&] { return programs.ran("gnome-control-center"); }));
    EXPECT_EQ(programs.args("gnome-control-center"), std::vector<std::string>{"privacy"});
}

// Goes through the entry points that need an answer from a server and shows that the question was
// asked each time, but from another thread.
TEST_F(PermissionTest, NoServerIsAskedOnTheMainThread) {
    test::FakePrograms programs;
    test::ScopedEnvironment local;  // after programs: undone first
    programs.install("gnome-control-center");
    local.set("XDG_CURRENT_DESKTOP", "GNOME");
    VirtualClock clock;
    auto m = make();
    m->setDevices({{"tv-1", "Den", std::nullopt, Endpoint::hostPort("127.0.0.1", 9), std::nullopt}});
    struct Case {
        const char* name;
        std::function<void()> call;
        bool screen, audio;  // which question it asks
    } cases[] = {
        {"creation's check", [&] { m->checkScreenPermissionAtCreation(); }, true, false},
        {"becoming active", [&] { m->recheckPermissionsOnActivation(); }, true, false},
        {"the request", [&] { m->requestScreenPermission(); }, true, false},
        {"the poll",
         [&] {
             m->startPermissionPolling();
             advance(clock, 1.5);
         },
         true, false},
        {"a cast while access is refused, with sound", [&] { m->startCasting("tv-1"); }, true, true},
        {"allowing system audio", [&] { m->allowSystemAudio(); }, false, true},
    };
    // The counts are taken before each call and compared with "greater than", because polling
    // begun by an earlier case may add checks of its own. A question the case does not flag is
    // simply not looked at.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int screen = access->checks, audio = access->audioChecks;
        c.call();
        EXPECT_TRUE(test::runEventsUntil([&] {
            return (!c.screen || access->checks > screen) && (!c.audio || access->audioChecks > audio);
        }));
    }
    // The refused cast from the fifth case is still parked here, waiting for access. It is
    // cancelled at the end so that it does not outlive the checks.
    EXPECT_TRUE(test::runEventsUntil([&] { return m->waitingForPermission(); }));
    EXPECT_EQ(access->onMainThread, 0);
    m->cancelPendingCast();
}

TEST_F(PermissionTest, RelaunchQuitsEvenWhenTheNewInstanceFailed) {
    auto m = make();
    for (bool succeeds : {true, false}) {
        startSucceeds = succeeds;
        // The count is compared with its value before the call, so the second round needs a quit
        // of its own: 0 to 1, then 1 to 2.
        int before = terminations;
        m->relaunch();
        ASSERT_TRUE(test::runEventsUntil([&] { return terminations == before + 1; })) << succeeds;
    }
    EXPECT_EQ(newInstances, 2);
}

TEST_F(PermissionTest, TheLoginItemShowsItsTrueState) {
    // Set before the model is made, so the login item is written below the test's folder and not
    // into the user's real configuration.
    env.set("XDG_CONFIG_HOME", (dir.path() / "config"));
    auto m = make();
    m->setLaunchAtLogin(true);
    EXPECT_TRUE(m->launchAtLogin());
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::enabled);
    m->setLaunchAtLogin(false);
    EXPECT_FALSE(m->launchAtLogin());
    EXPECT_FALSE(std::filesystem::exists(LoginItem::entryPath()));
    EXPECT_FALSE(m->lastError());

    // A configuration folder that is a file: the change fails, and says so.
    std::ofstream(dir.path() / "blocked") << "x";
    // No directory can be created below a regular file, so writing the entry must fail whatever
    // rights the test runs with.
    env.set("XDG_CONFIG_HOME", (dir.path() / "blocked"));
    m->setLaunchAtLogin(true);
    ASSERT_TRUE(m->lastError());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The size check after it requires some cause to follow the fixed text.
    EXPECT_EQ(m->lastError()->rfind("Couldn't change the login item: ", 0), 0u) << *m->lastError();
    EXPECT_GT(m->lastError()->size(), std::string("Couldn't change the login item: ").size());
    EXPECT_FALSE(m->launchAtLogin());
}

TEST_F(PermissionTest, OneActivityIsHeldFromTheFirstBusyPhaseBackToIdle) {
    test::PrivateBus bus(dir.path(), "system");
    // The address must be in the environment before the model first looks for the login manager,
    // or it would talk to the real system bus.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    test::FakeLoginManager login(bus.address());
    auto m = make();
    m->setPhase(AppModel::Phase::connecting);
    ASSERT_TRUE(login.waitForCalls(1));
    // A change from one busy phase to another, and repeated updates, must neither release the
    // activity nor take a second one: the call count stays at 1.
    m->setPhase(AppModel::Phase::casting);
    m->updateActivity();
    m->updateActivity();
    EXPECT_FALSE(login.released(300));
    EXPECT_EQ(login.calls().size(), 1u);
    EXPECT_EQ(login.calls()[0].strings[2], "Casting to TV");
    m->setPhase(AppModel::Phase::idle);
    EXPECT_TRUE(login.released(10000));
}

}  // namespace
}  // namespace mira
