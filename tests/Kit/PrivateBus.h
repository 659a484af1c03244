#pragma once
// Message buses and desktop services of our own for tests: a dbus-daemon on a socket in a
// private folder, a fake service answering method calls on it, and an avahi-daemon inside
// private network and mount namespaces.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"

namespace mira::test {

// True when every one of these programs is installed (absolute paths).
bool installed(const std::vector<std::string>& programs);

// Waits (polling) until `done` holds, up to `seconds`.
bool waitUntil(const std::function<bool()>& done, double seconds);

class PrivateBus {
public:
    // `kind` is "session" or "system"; the socket lives in `folder`. Throws when it does not start.
    PrivateBus(const std::filesystem::path& folder, const std::string& kind);
    const std::string& address() const { return address_; }

private:
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
};

// A service name on a bus whose method calls are recorded and answered by a handler on the
// service's own thread. Given properties, it also answers their reads (Properties.Get and
// GetAll) and describes them to Introspect, as clients that look before they read expect.
class FakeDBusService {
public:
    struct Call {
        std::string interface, member;
        std::vector<std::string> strings;  // every string argument, arrays flattened, in order
    };
    struct Answer {
        std::string error;  // a D-Bus error name; empty for a normal reply
        int fd = -1;        // a descriptor to send in the reply (sent as a copy; still ours)
    };
    using Handler = std::function<Answer(const Call&)>;
    using Value = std::variant<bool, int32_t, std::string>;
    struct Properties {
        std::string interface;
        std::map<std::string, Value> values;
    };

    // Throws when it cannot connect or own the name.
    FakeDBusService(const std::string& address, const std::string& name, Handler handler,
                    Properties properties = {});
    ~FakeDBusService();
    FakeDBusService(const FakeDBusService&) = delete;
    FakeDBusService& operator=(const FakeDBusService&) = delete;

    std::vector<Call> calls() const;
    bool waitForCalls(size_t n, double seconds = 20) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// An avahi-daemon announcing on this process's private loopback interface. The constructor
// moves the whole process into private network and mount namespaces, so use it only in a test
// of its own (each test case is a process here). `skipped` says why it could not be made.
class PrivateAvahi {
public:
    explicit PrivateAvahi(const std::filesystem::path& folder);
    ~PrivateAvahi();
    std::string skipped;
    std::string startupLog() const;

    // Publishes a service until the returned process is gone; null when it was not established.
    std::unique_ptr<ChildProcess> publish(const std::string& name, const std::string& type, int port,
                                          const std::vector<std::string>& txt);

private:
    std::filesystem::path folder_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ChildProcess> daemon_;
    int published_ = 0;
    ScopedEnvironment env_;  // the system bus
};

}  // namespace mira::test
