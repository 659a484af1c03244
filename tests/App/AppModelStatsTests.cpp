/*
 * Checks the usage events and the good-cast count that the model derives from one cast attempt. An
 * attempt is begun, may be started, and is then ended with or without a reason; a virtual clock
 * supplies the seconds between these calls, and the fake platform records the events sent.
 * Starting reports the delay, while ending picks the event, the length bucket and whether the cast
 * counts as good. The last test covers the launch event, which depends on services being enabled.
 */
#include <gtest/gtest.h>

#include "ModelTestKit.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {
namespace {

using Payload = std::map<std::string, std::string>;

class AttemptStatsTest : public test::ModelTest {
protected:
    // The clock is created before the model so that the model's times and timers run on virtual
    // time from the start.
    void SetUp() override {
        ModelTest::SetUp();
        clock = std::make_unique<VirtualClock>();
        makeModel();
    }
    // The reverse order of the setup: the clock goes last, so it is still there while the base
    // class tears down.
    void TearDown() override {
        ModelTest::TearDown();
        clock.reset();
    }
    // The events other than the launch event.
    std::vector<std::pair<std::string, Payload>> castEvents() const {
        std::vector<std::pair<std::string, Payload>> out;
        for (const auto& e : fake->events)
            if (e.first != "app.launched") out.push_back(e);
        return out;
    }
    // Begins a screen cast, starts it after `startAfter` s (none: never), ends it `endAfter` s later.
    void runAttempt(std::optional<double> startAfter, double endAfter, std::optional<std::string> reason) {
        // Begin, start and end must come in this order, as the delay runs from the beginning and
        // the cast's length from the start. Without a start, the second advance only lengthens the
        // connecting time.
        model->attemptBegan("window", tv);
        if (startAfter) {
            clock->advance(*startAfter);
            model->attemptStarted({{"fps", "60"}, {"audio", "yes"}});
        }
        clock->advance(endAfter);
        model->attemptEnded(reason);
    }

    std::unique_ptr<VirtualClock> clock;
    CastDevice tv{"Den-TV", "Den", "Chromecast Ultra", Endpoint::hostPort("127.0.0.1", 8009), std::nullopt};
};

TEST_F(AttemptStatsTest, StartReportsRoundedSecondsOnce) {
    // Seconds are rounded to the nearest whole number with halves going up: 2.5 gives "3" and 2.4
    // gives "2".
    for (auto [after, expected] : std::vector<std::pair<double, const char*>>{{2.5, "3"}, {2.4, "2"}, {0.0, "0"}}) {
        fake->events.clear();
        model->attemptBegan("mirror", tv);
        clock->advance(after);
        model->attemptStarted({{"fps", "30"}, {"audio", "no"}});
        // The repeat carries a different frame rate on purpose: one event and a stored value of 30
        // show that it neither sends nor overwrites anything.
        model->attemptStarted({{"fps", "60"}});  // a second report of the same attempt
        auto events = castEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "cast.started");
        EXPECT_EQ(events[0].second, (Payload{{"mode", "mirror"}, {"tv", "Chromecast Ultra"}, {"startSeconds", expected},
                                             {"fps", "30"}, {"audio", "no"}}));
        EXPECT_EQ(model->attempt()->info, (Payload{{"fps", "30"}, {"audio", "no"}}));
    }
}

TEST_F(AttemptStatsTest, HowAnAttemptEnds) {
    struct Case {
        const char* name;
        std::optional<double> startAfter;
        double endAfter;
        std::optional<std::string> reason;
        std::optional<std::string> event;  // none: nothing sent
        Payload extra;
        // The stored count expected afterwards, where a missing key is read as 0.
        int64_t goodCasts;
    };
    // Only the part before the colon goes into the event, while the failure kept by the model is
    // the full text.
    const std::string refused = "Connection refused: the TV did not answer on port 8009";
    // The pairs sit on the limits. A stop at 119 s falls into the same bucket as one at 120 s, but
    // only the latter counts as a good cast. Whether a start happened decides between "failed" and
    // "dropped".
    const std::vector<Case> cases = {
        {"stopped while connecting", std::nullopt, 5, std::nullopt, std::nullopt, {}, 0},
        {"failed before streaming", std::nullopt, 5, refused, "cast.failed", {{"reason", "Connection refused"}}, 0},
        {"dropped after 59 s", 1, 59, refused, "cast.dropped", {{"minutes", "<1"}, {"reason", "Connection refused"}}, 0},
        {"stopped after 119 s", 1, 119, std::nullopt, "cast.ended", {{"minutes", "1-5"}}, 0},
        {"stopped after 120 s", 1, 120, std::nullopt, "cast.ended", {{"minutes", "1-5"}}, 1},
        {"stopped after an hour", 1, 3600, std::nullopt, "cast.ended", {{"minutes", "60+"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->events.clear();
        // Each case starts from no count and an old failure, so neither result can be left over
        // from the case before.
        settings().remove("goodCasts");
        model->setLastFailure("earlier failure");
        runAttempt(c.startAfter, c.endAfter, c.reason);
        EXPECT_FALSE(model->attempt());
        auto events = castEvents();
        if (c.startAfter) events.erase(events.begin());  // cast.started
        if (!c.event) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            Payload expected = c.extra;
            expected["mode"] = "window";
            expected["tv"] = "Chromecast Ultra";
            EXPECT_EQ(events[0], std::make_pair(*c.event, expected));
        }
        // A reason becomes the failure shown; a beginning cleared the earlier one.
        EXPECT_EQ(model->lastFailure(), c.reason);
        EXPECT_EQ(settings().integer("goodCasts").value_or(0), c.goodCasts);
    }
}

TEST_F(AttemptStatsTest, GoodCastsCountUp) {
    settings().set("goodCasts", 41);
    // Started at once and stopped by choice after 200 s, which is above the 120 s needed, so the
    // saved 41 becomes 42.
    runAttempt(0, 200, std::nullopt);
    EXPECT_EQ(settings().integer("goodCasts"), 42);
}

TEST_F(AttemptStatsTest, ANewAttemptReplacesAnOpenOneSilently) {
    // This device has no model name, so the attempt records "unknown" and not the name the user
    // gave the TV.
    CastDevice unnamed{"ip:127.0.0.2", "Attic", std::nullopt, Endpoint::hostPort("127.0.0.2", 8009), std::nullopt};
    model->attemptBegan("mirror", tv);
    model->attemptStarted({});
    model->attemptBegan("media", unnamed);
    EXPECT_EQ(model->attempt()->kind, "media");
    EXPECT_EQ(model->attempt()->tv, "unknown");
    EXPECT_FALSE(model->attempt()->started);
    EXPECT_EQ(castEvents().size(), 1u);  // only the first start
    // The media attempt never started and ends without a reason, so it sends nothing. The end
    // after it finds no open attempt, and its text must not become the last failure either.
    model->attemptEnded(std::nullopt);
    model->attemptEnded("late report");  // no attempt open: nothing
    EXPECT_EQ(castEvents().size(), 1u);
    EXPECT_FALSE(model->lastFailure());
}

TEST(CastMinutes, Buckets) {
    // Each limit belongs to the longer bucket: 59.9 s is still "<1", while 60 s is already "1-5".
    // The last bucket has no upper end.
    for (auto [seconds, bucket] : std::vector<std::pair<double, const char*>>{
             {0, "<1"}, {59.9, "<1"}, {60, "1-5"}, {299.9, "1-5"}, {300, "5-15"}, {899, "5-15"},
             {900, "15-60"}, {3599, "15-60"}, {3600, "60+"}, {86400, "60+"}})
        EXPECT_EQ(castMinutesBucket(seconds), bucket) << seconds;
}

TEST_F(AttemptStatsTest, OnlyTheApplicationsModelSendsTheLaunchEvent) {
    // A model without services (tests, the screenshot renderer) sends nothing.
    clock->advance(3.0);
    test::drainEvents();
    EXPECT_TRUE(fake->events.empty());

    auto p = fake->platform();
    p.startServices = true;
    // Services are on for this model, so browsing and discovery are replaced by empty results to
    // keep the test off the network.
    p.browse = [](const std::string&, bool, ServiceBrowser::Handler) { return std::shared_ptr<ServiceBrowser>(); };
    p.discoverTVs = [] { return std::vector<CastAddressFinder::Device>{}; };
    model = AppModel::make(p);
    // The event is delayed: nothing has been sent at 1.9 s, and it arrives by 2.1 s, with an empty
    // payload.
    clock->advance(1.9);
    test::drainEvents();
    EXPECT_TRUE(fake->events.empty());
    clock->advance(0.2);
    ASSERT_TRUE(test::runEventsUntil([&] { return !fake->events.empty(); }));
    EXPECT_EQ(fake->events, (std::vector<std::pair<std::string, Payload>>{{"app.launched", {}}}));
}

}  // namespace
}  // namespace mira
