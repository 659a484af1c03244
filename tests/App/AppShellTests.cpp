// The window application's delegate and its one-instance channel: files handed to the
// application, the quit that stops a cast first, and the hand-over from a later start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "App/AppDelegate.h"
#include "App/SingleInstance.h"
#include "Kit/FakeMirrorTV.h"
#include "ModelTestKit.h"
#include "Platform/Runtime/Defaults.h"

namespace mira {
namespace {

using test::FakeMirrorTV;
using test::runEventsUntil;
using test::TempDir;
using Phase = AppModel::Phase;
namespace fs = std::filesystem;

// Tests the decisions made around the window: whether files given to the application are taken,
// whether a quit may go ahead at once, and which of several starts becomes the running instance.
// The delegate tests drive a real AppModel on a fake platform, and their fixture tracks the cast
// sessions so that teardown can wait for them to end. The message tests need no socket, while the
// instance tests claim a folder under a temporary directory and must set the open handler before
// listening.
class AppDelegateTest : public test::ModelTest {
protected:
    void TearDown() override {
        for (auto& weak : sessions)
            EXPECT_TRUE(runEventsUntil([&] { return weak.expired(); }, 20)) << "a session outlived its test";
        test::ModelTest::TearDown();
    }
    // Sessions get an inert audio platform as they are made, so a cast in these tests touches no
    // real sound, and screen access is reported as granted.
    std::shared_ptr<AppModel> make() {
        auto p = fake->platform();
        p.screenAccessGranted = [] { return true; };
        p.castSessionMade = [this](CastSession& s) {
            s.setAudioPlatform(test::inertAudioPlatform());
            sessions.push_back(s.weak_from_this());
        };
        model = AppModel::make(p);
        return model;
    }
    // Weak references, since a strong one would itself keep a session alive and TearDown would
    // wait in vain for it to expire.
    std::vector<std::weak_ptr<CastSession>> sessions;
};

TEST_F(AppDelegateTest, FilesAreTakenOnlyWhileIdleAndOnlyTheFirst) {
    auto m = make();
    EXPECT_FALSE(AppDelegate::openFiles(*m, {}));
    EXPECT_EQ(m->mode(), CastMode::mirror);

    EXPECT_TRUE(AppDelegate::openFiles(*m, {"/films/a.mkv", "/films/b.mkv"}));
    EXPECT_EQ(m->mode(), CastMode::media);
    EXPECT_EQ(m->mediaFile(), fs::path("/films/a.mkv"));
    // Taking a file also stores the mode in the settings, not just in the model.
    EXPECT_EQ(settings().string(SettingsKey::mode), "media");

    // Going back to mirror mode keeps the media file, so a.mkv is still expected after c.mkv is
    // refused.
    m->setMode(CastMode::mirror);
    m->setPhase(Phase::casting);
    EXPECT_FALSE(AppDelegate::openFiles(*m, {"/films/c.mkv"}));
    EXPECT_EQ(m->mode(), CastMode::mirror);
    EXPECT_EQ(m->mediaFile(), fs::path("/films/a.mkv"));
    m->setPhase(Phase::idle);
}

TEST_F(AppDelegateTest, QuitWhileIdleIsImmediate) {
    auto m = make();
    bool replied = false;
    EXPECT_TRUE(AppDelegate::shouldTerminate(*m, [&] { replied = true; }));
    // Running the event loop for a moment gives a wrongly queued reply the chance to show itself.
    test::drainEvents(0.1);
    EXPECT_FALSE(replied);
}

TEST_F(AppDelegateTest, QuitWhileCastingStopsTheCastThenRepliesLater) {
    FakeMirrorTV::Options o;
    o.launchReply = nlohmann::json(nullptr);  // the cast stays connecting
    FakeMirrorTV tv(o);
    auto m = make();
    m->setDevices({{"tv-1", "Living Room", "Chromecast Ultra", tv.endpoint(), std::nullopt}});
    m->startCasting("tv-1");
    ASSERT_EQ(m->phase(), Phase::connecting);
    ASSERT_TRUE(tv.waitForEvent("LAUNCH"));
    // Forget what the start of the cast recorded, so the check for no events below covers only the
    // quit.
    fake->events.clear();

    bool replied = false;
    auto asked = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point repliedAt;
    // False means that the quit must wait for the callback. The model is already idle when the
    // call returns; only the reply comes later.
    EXPECT_FALSE(AppDelegate::shouldTerminate(*m, [&] {
        replied = true;
        repliedAt = std::chrono::steady_clock::now();
    }));
    EXPECT_EQ(m->phase(), Phase::idle);
    // A cast stopped while connecting counts as a normal end: no failure is recorded.
    EXPECT_FALSE(m->attempt());
    EXPECT_TRUE(fake->events.empty());
    EXPECT_FALSE(m->lastFailure());
    ASSERT_TRUE(runEventsUntil([&] { return replied; }, 10));
    // The reply may not come before the quit delay has passed; 10 ms are allowed for timer
    // rounding.
    EXPECT_GE(std::chrono::duration<double>(repliedAt - asked).count(), AppDelegate::quitDelay - 0.01);
}

// ---- One instance per user

TEST(SingleInstanceMessage, RoundTripAndRejects) {
    // One name holds spaces and the other a newline, so neither character may be taken as the end
    // of a name.
    std::vector<fs::path> files{"/a b/film.mkv", "/x/\n odd name.mp4"};
    auto decoded = SingleInstance::decode(SingleInstance::encode(files));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, files);
    // No files is a valid message that decodes to an empty list, which differs from the empty
    // optional given for a bad message.
    EXPECT_EQ(SingleInstance::decode(SingleInstance::encode({})), std::vector<fs::path>{});
    // A relative name is made absolute by the sender, whose folder the receiver does not know.
    auto relative = SingleInstance::decode(SingleInstance::encode({"movie.mp4"}));
    ASSERT_TRUE(relative && relative->size() == 1);
    EXPECT_TRUE(relative->front().is_absolute());

    struct Bad {
        const char* why;
        std::string message;
    };
    for (const auto& bad : std::vector<Bad>{{"empty", ""},
                                            {"foreign header", "HELLO\n/a\0"},
                                            {"cut short", SingleInstance::encode({"/a"}).substr(0, 20)}})
        EXPECT_FALSE(SingleInstance::decode(bad.message)) << bad.why;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    TempDir dir{"mira-instance-"};
    // The folder does not exist at first, so each test chooses between letting claim create it and
    // preparing something in its place.
    fs::path folder() const { return dir.path() / "miravellon"; }
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsFilesToTheFirstAndTheFolderIsPrivate) {
    auto first = SingleInstance::claim(folder(), {});
    ASSERT_EQ(first.role, SingleInstance::Role::primary) << first.error;
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The handler can run on another thread than the one making the claims, so both sides take the
    // lock.
    std::mutex lock;
    std::vector<std::vector<fs::path>> received;
    first.instance->onOpen = [&](std::vector<fs::path> files) {
        std::lock_guard g(lock);
        received.push_back(std::move(files));
    };
    first.instance->listen();

    auto second = SingleInstance::claim(folder(), {"/films/movie.mp4", "/films/other.mp4"});
    EXPECT_EQ(second.role, SingleInstance::Role::handedOver) << second.error;
    auto third = SingleInstance::claim(folder(), {});
    EXPECT_EQ(third.role, SingleInstance::Role::handedOver) << third.error;
    std::lock_guard g(lock);
    // Nothing waits here: a claim that reports handedOver must have had its files delivered before
    // it returned.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (std::vector<fs::path>{"/films/movie.mp4", "/films/other.mp4"}));
    // A start without files still reaches the first instance, as an empty list.
    EXPECT_TRUE(received[1].empty());
}

TEST_F(SingleInstanceTest, AStaleSocketOrAnEndedInstanceNeverBlocksAStart) {
    // A crashed run: its socket file is left, its lock went with it.
    fs::create_directories(folder());
    // The mode from create_directories depends on the umask, and claim refuses a folder that is
    // open to others.
    fs::permissions(folder(), fs::perms::owner_all);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder() / "instance.sock").string();
    std::copy(path.begin(), path.end(), address.sun_path);
    // Binding creates the socket file, and closing the descriptor does not remove it, which leaves
    // what a crash would.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    auto start = SingleInstance::claim(folder(), {}, 1);
    ASSERT_EQ(start.role, SingleInstance::Role::primary) << start.error;
    start.instance->listen();
    // Destroying the instance must give up its claim, otherwise the next start would not become
    // primary.
    start.instance.reset();
    auto next = SingleInstance::claim(folder(), {}, 1);
    EXPECT_EQ(next.role, SingleInstance::Role::primary) << next.error;
}

TEST_F(SingleInstanceTest, AFolderThatIsNotPrivateIsRefused) {
    fs::create_directories(dir.path() / "elsewhere");
    // A link stands where the folder should be. It is refused even though it leads to a real
    // directory.
    fs::create_directory_symlink(dir.path() / "elsewhere", folder());
    auto start = SingleInstance::claim(folder(), {});
    EXPECT_EQ(start.role, SingleInstance::Role::failed);
    EXPECT_NE(start.error.find("not a private folder"), std::string::npos) << start.error;
}

}  // namespace
}  // namespace mira
