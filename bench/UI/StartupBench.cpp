// The time from launching the program to its main window on screen, under a private X server
// with a window manager, with the settings of a person who has used it before. Target: under
// 1000 ms on a developer's machine; a run past it is reported as an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#if __has_include("UI/ProgramDesktop.h")
#include "UI/ProgramDesktop.h"
#define MIRA_HAVE_DESKTOP 1
#endif

namespace {

constexpr double targetMs = 1000;

#ifdef MIRA_HAVE_DESKTOP
void BM_MainWindowOnScreen(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        mira::test::Desktop desktop;
        if (!desktop.ok()) {
            state.SkipWithError("no X server");
            return;
        }
        desktop.writeSettings({{"onboarded", true}});
        state.ResumeTiming();
        const auto spawned = std::chrono::steady_clock::now();
        auto app = desktop.start();
        const bool shown = !desktop.mainWindow(20).empty();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - spawned).count());
        state.PauseTiming();
        if (!shown) {
            state.SkipWithError("the main window never came");
            return;
        }
        app.reset();
        state.ResumeTiming();
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["worst_ms"] = times.back();
    state.counters["target_ms"] = targetMs;
    if (median > targetMs) state.SkipWithError("the main window came later than the target");
}
BENCHMARK(BM_MainWindowOnScreen)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
