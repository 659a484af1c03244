/*
 * Makes a D-Bus call from start to finish: finds the bus address, checks the arguments, opens and
 * registers a connection, sends the message and waits for the reply. Failures come back as text in
 * Result. Once the connection is open, every outcome runs through the same cleanup at the end of
 * call().
 */
#include "Platform/Desktop/DBusCall.h"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace mira::DBusCall {

std::optional<std::string> address(Bus bus) {
    const char* name = bus == Bus::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
    if (const char* a = std::getenv(name); a && *a) return std::string(a);
    if (bus == Bus::system) return std::string("unix:path=/run/dbus/system_bus_socket");
    // Without an address libdbus would autolaunch a bus of its own; only a running user bus will do.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // The socket must already exist: with XDG_RUNTIME_DIR=/run/user/1000 the answer is
    // "unix:path=/run/user/1000/bus" only if that file is a socket.
    if (runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        return "unix:path=" + std::string(runtime) + "/bus";
    return std::nullopt;
}

namespace {

// Frees the error on every return path. One instance serves several libdbus calls in turn, which
// works because each runs only if the one before left the error unset.
struct BusError {
    DBusError e;
    BusError() { dbus_error_init(&e); }
    ~BusError() { dbus_error_free(&e); }
    std::string text() const { return std::string(e.name ? e.name : "error") + ": " + (e.message ? e.message : ""); }
};

// Adds the arguments in order, as strings or arrays of strings; false means libdbus ran out of
// memory.
bool append(DBusMessage* msg, const std::vector<Arg>& args) {
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (const auto& a : args) {
        if (auto* s = std::get_if<std::string>(&a)) {
            const char* p = s->c_str();
            if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p)) return false;
            continue;
        }
        DBusMessageIter array;
        if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &array)) return false;
        for (const auto& s : std::get<std::vector<std::string>>(a)) {
            const char* p = s.c_str();
            if (!dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &p)) {
                // An opened container has to be closed or abandoned before the message is
                // released.
                dbus_message_iter_abandon_container(&it, &array);
                return false;
            }
        }
        if (!dbus_message_iter_close_container(&it, &array)) return false;
    }
    return true;
}

}  // namespace

Result call(Bus bus, const std::string& destination, const std::string& path, const std::string& interface,
            const std::string& method, const std::vector<Arg>& args, int timeoutMs) {
    // libdbus needs its locks set up before several threads use it, and calls may come from
    // background queues.
    static std::once_flag threads;
    std::call_once(threads, [] { dbus_threads_init_default(); });
    auto where = address(bus);
    if (!where) return Result{"no session bus"};
    // Strings that are not valid UTF-8 would make libdbus abort the process.
    for (const auto& a : args) {
        std::vector<std::string> strings;
        if (auto* s = std::get_if<std::string>(&a)) strings.push_back(*s);
        else strings = std::get<std::vector<std::string>>(a);
        for (const auto& s : strings)
            if (!dbus_validate_utf8(s.c_str(), nullptr) || s.find('\0') != std::string::npos)
                return Result{"argument is not UTF-8 text"};
    }

    BusError err;
    DBusConnection* conn = dbus_connection_open_private(where->c_str(), &err.e);
    if (!conn) return Result{err.text()};
    // Losing the bus must not end the whole process.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    Result result;
    DBusMessage* msg = nullptr;
    DBusMessage* reply = nullptr;
    // The bus accepts no other message before this registration.
    if (!dbus_bus_register(conn, &err.e)) {
        result.error = err.text();
    } else if (!(msg = dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(),
                                                    method.c_str())) ||
               !append(msg, args)) {
        result.error = "out of memory";
    } else if (!(reply = dbus_connection_send_with_reply_and_block(conn, msg, timeoutMs, &err.e))) {
        // Covers a timeout as well as an error reply from the service.
        result.error = err.text();
    } else {
        DBusMessageIter it;
        // A reply of another kind, or an empty one, is still a success, with fd left at -1.
        if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UNIX_FD) {
            int fd = -1;
            dbus_message_iter_get_basic(&it, &fd);  // a duplicate that we own
            result.fd = fd;
        }
    }
    if (reply) dbus_message_unref(reply);
    if (msg) dbus_message_unref(msg);
    // A private connection must be closed explicitly before its last reference is dropped.
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return result;
}

}  // namespace mira::DBusCall
