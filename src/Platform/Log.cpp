/*
 * Stamps a message with the local time and writes it as one line to stdout, then to a log file if
 * that could be opened and the line is valid UTF-8. The path, the descriptor and the debug flag
 * are function-local statics: settled at first use and kept, so later changes to the environment
 * have no effect.
 */
#include "Platform/Log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Dispatch.h"

namespace mira {

namespace {
std::filesystem::path defaultLogPath() {
    namespace fs = std::filesystem;
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    // A relative path counts as unset; otherwise the log's place would depend on the working
    // directory.
    if (state && *state && fs::path(state).is_absolute()) {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/tmp") / ".local" / "state";
    }
    return base / "Miravellon" / "Miravellon.log";
}

// Opened once; -1 when the file cannot be created or opened (lines then go to stdout only).
int logFile() {
    static const int fd = [] {
        std::error_code ec;
        std::filesystem::create_directories(Log::fileURL().parent_path(), ec);
        return ::open(Log::fileURL().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }();
    return fd;
}

bool validUtf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
        // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray
        // continuation byte such as 0x80 gives 0 and fails.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += len;
    }
    return true;
}
}  // namespace

const std::filesystem::path& Log::fileURL() {
    static const std::filesystem::path p = defaultLogPath();
    return p;
}

bool Log::debugEnabled() {
    static const bool on = std::getenv("MIRAVELLON_DEBUG") != nullptr;
    return on;
}

void Log::info(std::string_view message) {
    // Whole microseconds first: a time such as x.007 is stored as x.006999… and must still print 007.
    auto micros = int64_t(std::llround(Dispatch::wallNow() * 1e6));
    time_t secs = time_t(micros / 1000000);
    // With micros at 12345678 the remainder is 345678, which gives 345 ms.
    int ms = int(micros % 1000000 / 1000);
    tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min, local.tm_sec, ms);
    std::string line;
    // The stamp takes 15 characters and the newline one, so a single allocation is enough.
    line.reserve(message.size() + 20);
    line += stamp;
    line += message;
    line += '\n';
    // One call each, so lines from different threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    int fd = logFile();
    if (fd >= 0 && validUtf8(line)) {
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
    }
}

}  // namespace mira
