#include "Platform/Desktop/Programs.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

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

namespace {

// Helpers still running, each watched by the thread of its Process. Ended ones are dropped at
// the next launch; those still running when this program ends are left running, unwatched.
class Helpers {
public:
    static Helpers& shared() {
        static Helpers helpers;
        return helpers;
    }
    void add(std::unique_ptr<Process> helper) {
        std::vector<std::unique_ptr<Process>> ended;
        {
            std::lock_guard g(mu_);
            for (auto& p : running_)
                if (p->finished()) ended.push_back(std::move(p));
            std::erase(running_, nullptr);
            running_.push_back(std::move(helper));
        }
        // Joined outside the lock: an ended helper's thread may still be logging.
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Process>> running_;
};

}  // namespace

bool launch(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // A desktop helper opens something meant to stay (a browser, a mail window, this program anew).
    ProcessOptions options;
    options.diesWithParent = false;
    options.onEnd = [name = program.filename().string()](std::optional<int> status, const std::string&) {
        if (status != 0) Log::info(name + " failed" + (status ? " with status " + std::to_string(*status) : ""));
    };
    auto spawned = Process::spawn(program.string(), args, options);
    if (!spawned) {
        Log::info("Couldn't start " + program.filename().string() + ": " + spawned.error().message());
        return false;
    }
    Helpers::shared().add(std::move(spawned).value());
    return true;
}

}  // namespace mira::Programs
