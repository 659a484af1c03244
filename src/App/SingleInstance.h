#pragma once
// One window application per user. The first start holds a lock and listens on a local socket
// in a private folder under $XDG_RUNTIME_DIR; a later start hands its files to it there and
// ends. A crashed run's lock goes with its process, and its socket file is replaced.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Net/LocalSocket.h"

namespace mira {

class SingleInstance {
public:
    // The hand-over message: a fixed header, then each absolute path ended by a NUL byte.
    static std::string encode(const std::vector<std::filesystem::path>& files);
    // None when the message is not one of ours.
    static std::optional<std::vector<std::filesystem::path>> decode(const std::string& message);
    // Where the lock and the socket live: $XDG_RUNTIME_DIR/miravellon (else a folder of the
    // user's own under the temporary folder), made 0700.
    static std::filesystem::path folder();

    enum class Role { primary, handedOver, failed };
    struct Start {
        Role role = Role::failed;
        std::unique_ptr<SingleInstance> instance;  // primary only
        std::string error;                         // failed only
    };
    // Becomes the primary instance, or hands `files` to the running one (waiting at most
    // `deadline` seconds for it to answer).
    static Start claim(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files,
                       double deadline = 5);

    // Called on a listener thread with each later start's files (possibly none: a plain
    // second launch); set before listen().
    std::function<void(std::vector<std::filesystem::path>)> onOpen;
    void listen();
    ~SingleInstance();

private:
    SingleInstance(FileLock lock, LocalListener listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}
    void serve();
    FileLock lock_;  // held for the instance's whole life
    LocalListener listener_;
    std::thread thread_;
};

}  // namespace mira
