#pragma once
// Child processes for the external tools: argv only (never a shell), standard input from the
// null device, each output either to the null device or captured in memory. Every child starts
// in a process group of its own with no descriptor of ours beyond the three standard ones, and
// (unless asked otherwise) is killed by the system when this program ends, crash included.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/Error.h"

namespace mira {

enum class ProcessStream { null, capture };

struct ProcessOptions {
    ProcessStream out = ProcessStream::null;
    ProcessStream err = ProcessStream::null;
    // At most this much of each captured stream is kept; the rest is read and dropped,
    // so a chatty tool never blocks on a full pipe.
    size_t captureLimit = size_t(64) << 20;
    // Killed when this program ends, and when its Process goes. Off only for programs meant to
    // outlive it (a desktop helper).
    bool diesWithParent = true;
    // Called once on the process's own thread when the child has ended and its captured output is
    // in: the exit status (none after a signal) and the captured standard error. Never called
    // once the Process is gone, and it must not release the Process itself.
    std::function<void(std::optional<int> status, const std::string& errorOutput)> onEnd;
};

class Process {
public:
    using Stream = ProcessStream;
    using Options = ProcessOptions;

    // Failures are Errors of this domain with an errno value as code.
    static constexpr const char* kDomain = "Process";

    // Starts `path` with `args` (argv[0] is the path). An error when it cannot be launched
    // (missing, not executable) says what failed; a success always holds a process.
    static Result<std::unique_ptr<Process>> spawn(const std::string& path, const std::vector<std::string>& args,
                                                  const Options& options = {});
    // A child still running is killed (with its group) and reaped, and its output read to the end,
    // waiting at most 2 s in all: a child stuck in the kernel (a stalled mount) is then left
    // unreaped, output a descendant outside the group still holds open is dropped. A child meant
    // to outlive this program is left running. Returns once the process's thread has ended.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const;
    // Waits for the child and for its captured output. The exit status, or none when a
    // signal ended it. Later calls return the same answer.
    std::optional<int> wait();
    // Waits at most `seconds` (real time) for the end and the captured output; true once both are in.
    bool waitFor(double seconds);
    // True once the child has ended (does not block; the output may still be arriving).
    bool finished();
    // True when the child ended by a signal.
    bool signalled();
    // The system's termination signal to the child's group; harmless after the end.
    void terminate();
    // The kill signal to the child's group; harmless after the end.
    void kill();
    // The termination signal now and, when the child is still running `grace` seconds later
    // (on the Dispatch clock), the kill signal. Returns at once.
    void stop(double grace);

    // Captured output; complete once wait() has returned.
    std::string output();
    std::string errorOutput();

    // Runs a tool with both outputs to the null device: true when it exited with 0 within
    // `seconds`. A tool still running then is killed, and counts as failed.
    static bool run(const std::string& path, const std::vector<std::string>& args, double seconds = 300);

    struct Shared;  // shared with the thread that reaps the child and reads its output

private:
    Process(std::shared_ptr<Shared> shared, std::thread watcher);
    std::shared_ptr<Shared> shared_;
    std::thread watcher_;
};

}  // namespace mira
