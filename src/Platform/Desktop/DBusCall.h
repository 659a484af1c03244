#pragma once
// One blocking method call on the session or system message bus, for the few desktop services
// we ask for something (file manager, login manager). Each call uses its own private connection,
// so no bus state lives between calls.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mira::DBusCall {

enum class Bus { session, system };

using Arg = std::variant<std::string, std::vector<std::string>>;  // "s" or "as"

struct Result {
    std::string error;  // empty when the call succeeded
    int fd = -1;        // a descriptor carried by the reply (the caller closes it)
    bool ok() const { return error.empty(); }
};

// The address of a bus, nullopt when there is none to use.
std::optional<std::string> address(Bus bus);

// The session bus is $DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus (never an autolaunched
// one); the system bus is $DBUS_SYSTEM_BUS_ADDRESS or the standard socket.
Result call(Bus bus, const std::string& destination, const std::string& path, const std::string& interface,
            const std::string& method, const std::vector<Arg>& args, int timeoutMs);

}  // namespace mira::DBusCall
