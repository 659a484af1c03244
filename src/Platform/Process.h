#pragma once
// Child processes for the external media tools: argv only (never a shell), standard input from
// the null device, each output either to the null device or captured in memory.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mira {

enum class ProcessStream { null, capture };

struct ProcessOptions {
    ProcessStream out = ProcessStream::null;
    ProcessStream err = ProcessStream::null;
    // At most this much of each captured stream is kept; the rest is read and dropped,
    // so a chatty tool never blocks on a full pipe.
    size_t captureLimit = size_t(64) << 20;
};

class Process {
public:
    using Stream = ProcessStream;
    using Options = ProcessOptions;

    // Starts `path` with `args` (argv[0] is the path). Null when it cannot be launched
    // (missing, not executable); `why` then says what failed.
    static std::unique_ptr<Process> spawn(const std::string& path, const std::vector<std::string>& args,
                                          const Options& options = {}, std::string* why = nullptr);
    ~Process();  // a child still running is killed and reaped
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child and for its captured output. The exit status, or none when a
    // signal ended it. Later calls return the same answer.
    std::optional<int> wait();
    // True once the child has ended (does not block; the output may still be arriving).
    bool finished();
    // The system's termination signal; harmless after the end.
    void terminate();
    // Captured output; complete once wait() has returned.
    std::string output();
    std::string errorOutput();

    // Runs a tool to its end with both outputs to the null device: true when it exited with 0.
    static bool run(const std::string& path, const std::vector<std::string>& args);

private:
    struct Capture {
        int fd = -1;
        size_t limit = 0;
        std::string data;
        std::thread reader;
    };
    Process() = default;
    void reap(bool block);
    void startReader(Capture& c);
    void joinReaders();

    pid_t pid_ = -1;
    std::mutex lock_;
    bool ended_ = false;
    std::optional<int> status_;
    Capture out_, err_;
};

}  // namespace mira
