/*
 * Takes a file lock to decide which start stays: the one that gets it becomes primary, and a later
 * one connects to its socket, sends its file list and waits for a short reply. claim() makes that
 * choice, and for a primary it returns an object that owns both the lock and the listener. No
 * connection is accepted until listen() starts the thread that runs serve(). Sender and receiver
 * share encode() and decode(), so the two must change together.
 */
#include "App/SingleInstance.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/Runtime/Files.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/SystemInfo.h"

namespace mira {

namespace {

constexpr char header[] = "MIRAVELLON-OPEN 1\n";
// Limit passed to readAll for one hand-over message: 1 << 20 is 1048576 bytes.
constexpr size_t maxMessage = 1 << 20;

std::filesystem::path socketPath(const std::filesystem::path& folder) { return folder / "instance.sock"; }

}  // namespace

std::string SingleInstance::encode(const std::vector<std::filesystem::path>& files) {
    std::string message = header;
    for (const auto& file : files) {
        std::error_code ec;
        // The primary may have another working directory, so a relative path would mean a
        // different file there: from /home/u, a.txt is sent as /home/u/a.txt. If the lookup fails,
        // the path goes as given.
        auto absolute = std::filesystem::absolute(file, ec);
        message += (ec ? file : absolute).string();
        message.push_back('\0');
    }
    return message;
}

std::optional<std::vector<std::filesystem::path>> SingleInstance::decode(const std::string& message) {
    std::string_view rest(message);
    if (!rest.starts_with(header)) return std::nullopt;
    rest.remove_prefix(std::strlen(header));
    std::vector<std::filesystem::path> files;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        // Two NULs in a row give an empty entry, which is skipped. With "/a\0/b\0" after the
        // header, the first pass takes 2 characters and removes 3. A bare header yields an empty
        // list, not nullopt.
        if (end > 0) files.emplace_back(std::string(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    return files;
}

std::filesystem::path SingleInstance::folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative or missing runtime folder falls through to the shared temporary folder, where the
    // user id in the name keeps users apart.
    if (runtime && *runtime == '/' && std::filesystem::is_directory(runtime))
        return std::filesystem::path(runtime) / "miravellon";
    return std::filesystem::temp_directory_path() / ("miravellon-" + std::to_string(SystemInfo::userId()));
}

SingleInstance::Start SingleInstance::claim(const std::filesystem::path& folder,
                                            const std::vector<std::filesystem::path>& files, double deadline) {
    Start start;
    if (auto prepared = Files::ensurePrivateFolder(folder); !prepared) {
        start.error = prepared.error().message();
        return start;
    }
    if (!LocalStream::fits(socketPath(folder))) {
        start.error = "the path " + socketPath(folder).string() + " is too long for a local socket";
        return start;
    }
    auto lock = FileLock::open(folder / "instance.lock");
    if (!lock) {
        start.error = "cannot open the instance lock: " + lock.error().message();
        return start;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline);
    std::string message = encode(files);
    while (true) {
        // The lock is tried first on each pass, so a start that is waiting takes over as primary
        // if the holder ends meanwhile.
        if (lock->tryLock()) {
            // The lock went with any earlier holder, so a socket file left here is stale.
            auto listener = LocalListener::listen(socketPath(folder));
            if (!listener) {
                start.error = "cannot listen for later starts: " + listener.error().message();
                return start;
            }
            start.role = Role::primary;
            // The constructor is private, so make_unique can't reach it. Moving the lock in keeps
            // it held after claim() returns.
            start.instance.reset(new SingleInstance(std::move(*lock), std::move(*listener)));
            return start;
        }
        if (auto client = LocalStream::connect(socketPath(folder))) {
            if (!client->peerIsSameUser()) {
                start.error = "the running instance's socket belongs to another user";
                return start;
            }
            client->setTimeouts(std::max(0.5, deadline));
            std::string reply;
            // finishWriting() must come before the read: serve() reads to the end of the stream
            // before it answers.
            if (client->writeAll(message) && client->finishWriting() && client->readAll(reply, 64) && reply == "ok\n") {
                start.role = Role::handedOver;
                return start;
            }
            start.error = "the running instance did not answer";
            return start;
        }
        // The holder of the lock is still starting (or just ended): try again shortly.
        if (std::chrono::steady_clock::now() >= until) {
            start.error = "the running instance does not accept files";
            return start;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::listen() { thread_ = std::thread([this] { serve(); }); }

void SingleInstance::serve() {
    while (auto peer = listener_.accept()) {
        if (!peer->peerIsSameUser()) continue;
        // A peer that stalls is dropped after its deadline.
        peer->setTimeouts(2);
        std::string message;
        if (!peer->readAll(message, maxMessage)) continue;
        auto files = decode(message);
        if (!files) {
            Log::info("Ignored a malformed message on the instance socket");
            continue;
        }
        // The reply goes out before onOpen runs, so the later start need not wait for the files to
        // be opened.
        peer->writeAll("ok\n");
        if (onOpen) onOpen(std::move(*files));
    }
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        // The thread may be blocked in accept(); without the wake, join() could wait for ever. If
        // listen() was never called there is nothing to join.
        listener_.wake();
        thread_.join();
    }
}

}  // namespace mira
