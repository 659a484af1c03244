#pragma once
// A regular file opened for reading and served from what was opened: its size is read from the
// open file, so a rename or a swap after the look cannot change what is read.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "Platform/Runtime/Error.h"

namespace mira {

class OpenedFile {
public:
    static constexpr const char* kDomain = "OpenedFile";
    enum Failure : int { cannotOpen = 1, notRegular = 2 };

    // Never through a link (a link put in a served folder could point anywhere), and without
    // blocking on a pipe. Fails when `path` cannot be opened or is not a regular file.
    static Result<OpenedFile> openNoFollow(const std::filesystem::path& path);

    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    uint64_t size() const { return size_; }
    // Reads into `buffer` from `offset`: the bytes read, 0 at the end, -1 on an error.
    long readAt(std::span<uint8_t> buffer, uint64_t offset) const;
    // The first `count` bytes; shorter when they cannot all be read.
    std::string readPrefix(uint64_t count) const;

private:
    OpenedFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace mira
