#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Cast/Mirror/FrameGate.h"

using namespace mira;

namespace {
struct Passed {
    int frame;
    double at;
    bool operator==(const Passed&) const = default;
};
}  // namespace

TEST(FrameGate, LetsOnlyNewerFramesThrough) {
    FrameGate<int> gate;
    std::vector<Passed> out;
    auto pass = [&](int f, double at) { out.push_back({f, at}); };
    gate.submit(1, 10.000, pass);
    gate.submit(2, 10.000, pass);   // same time: dropped
    gate.submit(3, 10.0005, pass);  // within 1 ms: dropped
    gate.submit(4, 9.0, pass);      // older: dropped
    gate.submit(5, 10.016, pass);
    EXPECT_EQ(out, (std::vector<Passed>{{1, 10.0}, {5, 10.016}}));
}

TEST(FrameGate, RefreshResendsTheStillFrameStampedNow) {
    FrameGate<int> gate;
    std::vector<Passed> out;
    auto pass = [&](int f, double at) { out.push_back({f, at}); };
    gate.refresh(5.0, pass);  // nothing remembered yet
    gate.submit(7, 10.0, pass);
    gate.refresh(10.2, pass);  // not still long enough
    gate.refresh(10.25, pass);
    gate.refresh(10.5, pass);
    gate.refresh(10.75, pass);
    EXPECT_EQ(out, (std::vector<Passed>{{7, 10.0}, {7, 10.25}, {7, 10.5}, {7, 10.75}}));
    gate.clear();
    gate.refresh(20.0, pass);
    EXPECT_EQ(out.size(), 4u);
}

TEST(FrameGate, ANewPictureOvertakenByARefreshStillGoesOut) {
    FrameGate<int> gate;
    std::vector<Passed> out;
    auto pass = [&](int f, double at) { out.push_back({f, at}); };
    gate.submit(1, 10.0, pass);
    gate.refresh(10.3, pass);     // re-stamps picture 1 at 10.3
    gate.submit(2, 10.299, pass);  // captured just before the refresh ran: newer content
    gate.submit(3, 10.299, pass);  // the same capture again: dropped
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].frame, 2);
    EXPECT_GT(out[2].at, 10.3);
    gate.refresh(10.4, pass);  // and it is picture 2 that the refresh repeats
    gate.refresh(10.6, pass);
    EXPECT_EQ(out.back().frame, 2);
}

TEST(FrameGate, PassesNeverOverlapAndTimesOnlyIncrease) {
    FrameGate<int> gate;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::mutex m;
    std::vector<double> times;
    auto pass = [&](int, double at) {
        if (inside.fetch_add(1) != 0) overlap = true;
        {
            std::lock_guard lk(m);
            times.push_back(at);
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    std::atomic<bool> stop{false};
    // A capture thread and a refresh thread racing, as the capture and refresh queues do.
    std::thread capture([&] {
        for (int i = 1; i <= 4000; ++i) gate.submit(i, 100.0 + i * 0.0015, pass);
        stop = true;
    });
    std::thread refresher([&] {
        double now = 100.0;
        while (!stop) {
            now += 0.0004;
            gate.refresh(now, pass, 0.0);
        }
    });
    capture.join();
    refresher.join();
    EXPECT_FALSE(overlap);
    ASSERT_GT(times.size(), 100u);
    for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << i;
}
