#include "Platform/Desktop/Programs.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/Process.h"

namespace mira::Programs {

std::optional<std::filesystem::path> find(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        // An empty entry would mean the working folder: never look there.
        if (!dir.empty() && dir.front() == '/') {
            auto candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool launch(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // A desktop helper opens something meant to stay (a browser, a mail window, this program anew).
    ProcessOptions options;
    options.diesWithParent = false;
    auto spawned = Process::spawn(program.string(), args, options);
    if (!spawned) {
        Log::info("Couldn't start " + program.filename().string() + ": " + spawned.error().message());
        return false;
    }
    std::shared_ptr<Process> p = std::move(spawned).value();
    // A helper may run as long as the program it opens: wait on a thread of its own, never on a queue.
    std::thread([p, name = program.filename().string()] {
        auto status = p->wait();
        if (status != 0) Log::info(name + " failed" + (status ? " with status " + std::to_string(*status) : ""));
    }).detach();
    return true;
}

}  // namespace mira::Programs
