#include "Platform/Runtime/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Text.h"

namespace mira {

namespace {
std::filesystem::path defaultLogPath() {
    namespace fs = std::filesystem;
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (state && *state && fs::path(state).is_absolute()) {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/tmp") / ".local" / "state";
    }
    return base / "Miravellon" / "Miravellon.log";
}

int openLogFile() {
    return ::open(Log::fileURL().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The open log file and how much it holds. The lock covers one write and, rarely, a rotation;
// it is never held across anything slower.
class LogFile {
public:
    void write(const std::string& line) {
        std::lock_guard lk(mu_);
        if (!opened_) open();
        if (fd_ < 0) return;
        if (size_ > 0 && size_ + line.size() > Log::maxFileBytes) rotate(line.size());
        if (fd_ < 0) return;
        ssize_t n = ::write(fd_, line.data(), line.size());
        if (n > 0) size_ += size_t(n);
    }

private:
    void open() {
        opened_ = true;
        std::error_code ec;
        std::filesystem::create_directories(Log::fileURL().parent_path(), ec);
        fd_ = openLogFile();
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = size_t(st.st_size);
    }

    // Another run may log to the same file: it is renamed only while it is still ours and
    // really full; when the other run has rotated it already, the new file is simply opened.
    void rotate(size_t incoming) {
        struct stat mine {}, named {};
        if (::fstat(fd_, &mine) != 0) return;
        const auto& path = Log::fileURL();
        bool same = ::stat(path.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
        if (same && size_t(mine.st_size) + incoming <= Log::maxFileBytes) {
            size_ = size_t(mine.st_size);  // emptied by someone else: room again
            return;
        }
        if (same) {
            auto old = path;
            old += ".1";
            if (::rename(path.c_str(), old.c_str()) != 0) return;  // keep writing; retried next line
        }
        ::close(fd_);
        fd_ = openLogFile();  // on failure: standard output only, like a log that cannot be made
        size_ = 0;
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = size_t(st.st_size);
    }

    std::mutex mu_;
    bool opened_ = false;
    int fd_ = -1;
    size_t size_ = 0;
};

std::atomic<bool> offDisk{false};

LogFile& logFile() {
    static LogFile file;
    return file;
}

bool validUtf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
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

void Log::keepOffDisk() { offDisk = true; }

bool Log::debugEnabled() {
    static const bool on = std::getenv("MIRAVELLON_DEBUG") != nullptr;
    return on;
}

std::string Log::lineText(std::string_view message) {
    // A tool's output ends with a line break of its own: the line ends there anyway.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    const size_t keep = Text::cutPoint(message, maxMessageBytes);
    std::string out;
    out.reserve(keep + 48);
    // A line break would let a TV's text pose as a line of ours; escape codes would reach the terminal.
    for (char ch : message.substr(0, keep)) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if ((c < 0x20 && c != '\t') || c == 0x7F) out += '?';
        else out += ch;
    }
    if (keep < message.size()) out += "\u2026 (" + std::to_string(message.size() - keep) + " more bytes not logged)";
    return out;
}

void Log::info(std::string_view message) {
    // Whole microseconds first: a time such as x.007 is stored as x.006999… and must still print 007.
    auto micros = int64_t(std::llround(Dispatch::wallNow() * 1e6));
    time_t secs = time_t(micros / 1000000);
    int ms = int(micros % 1000000 / 1000);
    tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min, local.tm_sec, ms);
    std::string line = stamp;
    line += lineText(message);
    line += '\n';
    // One call each, so lines from different threads never interleave.
    if (offDisk) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (validUtf8(line)) logFile().write(line);
}

}  // namespace mira
