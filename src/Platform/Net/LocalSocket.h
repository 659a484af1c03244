#pragma once
// Local (Unix domain) stream sockets between processes of the same user, and the file lock that
// picks one of them: enough for a program to find its own running instance and talk to it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Error.h"

namespace mira {

// One connection's end. Closed when it goes.
class LocalStream {
public:
    static constexpr const char* kDomain = "LocalStream";
    enum Failure : int { pathTooLong = 1, cannotConnect = 2 };

    // Whether `path` fits in a local socket address.
    static bool fits(const std::filesystem::path& path);
    static Result<LocalStream> connect(const std::filesystem::path& path);

    LocalStream(LocalStream&& other) noexcept;
    LocalStream& operator=(LocalStream&& other) noexcept;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;
    ~LocalStream();

    // Whether the process at the other end runs as this process's user.
    bool peerIsSameUser() const;
    // Each later read and write gives up after `seconds`.
    void setTimeouts(double seconds);
    bool writeAll(std::string_view data);
    // Reads to the end or to `limit` bytes, appending to `out`; false on a time-out or an error.
    bool readAll(std::string& out, size_t limit);
    // Tells the peer that nothing more will be written.
    bool finishWriting();

private:
    friend class LocalListener;
    explicit LocalStream(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A listening socket whose wait another thread can end.
class LocalListener {
public:
    static constexpr const char* kDomain = "LocalListener";
    enum Failure : int { pathTooLong = 1, cannotListen = 2 };

    // Listens at `path`, replacing any file there (the caller holds the lock that says it is stale).
    static Result<LocalListener> listen(const std::filesystem::path& path);

    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&&) = delete;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // The next connection; none once wake() was called or when the wait itself fails.
    std::optional<LocalStream> accept();
    // Ends the current and every later accept(); callable from any thread.
    void wake();

private:
    LocalListener(int fd, int wakeRead, int wakeWrite) : fd_(fd), wake_{wakeRead, wakeWrite} {}
    int fd_ = -1;
    int wake_[2] = {-1, -1};
};

// An exclusive lock on a file, held until the object goes (or the process ends, however it ends).
class FileLock {
public:
    static constexpr const char* kDomain = "FileLock";
    enum Failure : int { cannotOpen = 1 };

    // Opens (creating, mode 0600, never through a link) the file to lock; takes no lock yet.
    static Result<FileLock> open(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock without waiting; false while another process holds it.
    bool tryLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace mira
