#pragma once
// What each thread of this process has cost so far, read from /proc: the time on a core, and how
// often it slept and was woken, or was preempted. Two readings around a window give the cost of
// each stage by thread name.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace mira::bench {

struct ThreadTimes {
    std::string name;
    double cpu = 0;        // seconds on a core
    long voluntary = 0;    // sleeps: the thread waited for something and was woken
    long involuntary = 0;  // preemptions
};

inline std::string readProcFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every thread of this process but the calling one, by thread id.
inline std::map<int, ThreadTimes> threadTimes() {
    std::map<int, ThreadTimes> out;
    const int self = int(gettid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0 || tid == self) continue;
        const std::string base = "/proc/self/task/" + std::to_string(tid) + "/";
        ThreadTimes t;
        t.name = readProcFile(base + "comm");
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        // schedstat's first field is the time on a core in nanoseconds: finer than the ticks of stat.
        std::istringstream(readProcFile(base + "schedstat")) >> t.cpu;
        t.cpu *= 1e-9;
        std::istringstream status(readProcFile(base + "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::atol(line.c_str() + 24);
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.involuntary = std::atol(line.c_str() + 27);
        }
        out[tid] = t;
    }
    closedir(dir);
    return out;
}

// The difference of two readings summed by thread name (a thread that started between them counts
// from zero), leaving out the threads `skip` names (by thread id and times).
inline std::map<std::string, ThreadTimes> threadCostsByName(
    const std::map<int, ThreadTimes>& before, const std::map<int, ThreadTimes>& after,
    const std::function<bool(int, const ThreadTimes&)>& skip = {}) {
    std::map<std::string, ThreadTimes> byName;
    for (const auto& [tid, t] : after) {
        if (skip && skip(tid, t)) continue;
        const auto was = before.find(tid);
        const ThreadTimes zero{};
        const ThreadTimes& b = was == before.end() ? zero : was->second;
        ThreadTimes& sum = byName[t.name];
        sum.name = t.name;
        sum.cpu += t.cpu - b.cpu;
        sum.voluntary += t.voluntary - b.voluntary;
        sum.involuntary += t.involuntary - b.involuntary;
    }
    return byName;
}

// One line per thread name: % of a core, wake-ups and preemptions per second.
inline void printThreadCosts(const std::map<std::string, ThreadTimes>& byName, double elapsed, FILE* out = stdout) {
    std::fprintf(out, "%-16s %8s %10s %10s\n", "thread", "core_%", "wake/s", "preempt/s");
    for (const auto& [name, t] : byName) {
        if (t.cpu <= 0 && t.voluntary == 0) continue;
        std::fprintf(out, "%-16s %8.3f %10.1f %10.1f\n", name.c_str(), 100 * t.cpu / elapsed,
                     double(t.voluntary) / elapsed, double(t.involuntary) / elapsed);
    }
}

}  // namespace mira::bench
