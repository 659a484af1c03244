/*
 * Gives tests their own D-Bus: a dbus-daemon on a socket in the caller's folder, a service on it
 * that answers from a background thread, and an avahi-daemon that uses such a bus. Each piece is
 * waited for before its constructor returns, so the next can connect at once: bus first, then
 * services or avahi, then clients. In the fake service, the constructor fills in the handler and
 * properties and claims the name before the thread starts. From then on that thread owns the
 * connection, and test threads meet it in the recorded calls, under a mutex.
 */
#include "Kit/PrivateBus.h"

#include <dbus/dbus.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Kit/FakeTV.h"

namespace mira::test {

namespace fs = std::filesystem;

// Asks whether this process may execute each path and stops at the first that fails; an empty list
// gives true.
bool installed(const std::vector<std::string>& programs) {
    for (const auto& p : programs)
        if (::access(p.c_str(), X_OK) != 0) return false;
    return true;
}

// Tests `done` before looking at the clock, so it runs at least once even with 0 seconds. A slow
// `done` is not interrupted and can carry the wait past the deadline.
bool waitUntil(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// ---- PrivateBus

namespace {
// Makes a real connection and drops it at once, because a bound socket still refuses clients until
// the daemon listens.
bool accepting(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // On Linux sun_path holds 108 bytes: at most 107 are copied and the zeroed last byte ends the
    // string, so the folder's path has to be short enough to fit.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}
}  // namespace

// `kind` names the files as well as the bus type: "session" in /tmp/a gives the socket
// /tmp/a/session-bus. A session and a system bus can therefore share one folder.
PrivateBus::PrivateBus(const fs::path& folder, const std::string& kind) {
    fs::path socket = folder / (kind + "-bus");
    address_ = "unix:path=" + socket.string();
    fs::path config = folder / (kind + "-bus.conf");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it. The allow rules are needed because the daemon otherwise refuses name
    // ownership and method calls.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>)" << kind << "</type><listen>" << address_ << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/>
<allow receive_type="error"/></policy></busconfig>
)";
    fs::path log = folder / (kind + "-bus.log");
    // With --nofork the process held in daemon_ is the bus itself; a forking daemon would leave it
    // holding a parent that has already exited.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config.string()},
        std::map<std::string, std::string>{}, log);
    // The socket file appears at bind, a moment before the daemon listens.
    if (!waitUntil([&] { return accepting(socket); }, 20))
        throw std::runtime_error("dbus-daemon did not start: " + readText(log));
}

// ---- FakeDBusService

struct FakeDBusService::Impl {
    // Used by the service thread without a lock while that thread runs; the constructor touches it
    // before the start and the destructor after the join.
    DBusConnection* conn = nullptr;
    // Runs on the service thread with `mu` not held, so it may itself call calls().
    Handler handler;
    Properties properties;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Guards `calls`; mutable so that the const readers can lock it.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Call> calls;

    // Walks the arguments depth first: ("a", 5, ["b", "c"]) gives a, b, c. Types other than
    // strings and arrays are passed over, so strings inside variants, structs or dictionary
    // entries are not collected.
    static void collect(DBusMessageIter* it, std::vector<std::string>& out) {
        do {
            int type = dbus_message_iter_get_arg_type(it);
            if (type == DBUS_TYPE_STRING) {
                const char* s = nullptr;
                dbus_message_iter_get_basic(it, &s);
                // `s` points into the message, which is released after the answer, so the text is
                // copied.
                out.emplace_back(s ? s : "");
            } else if (type == DBUS_TYPE_ARRAY) {
                DBusMessageIter sub;
                dbus_message_iter_recurse(it, &sub);
                if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) collect(&sub, out);
            }
        } while (dbus_message_iter_next(it));
    }

    // Serves both the variants and the introspection XML, so the advertised type and the sent type
    // agree.
    static const char* signature(const Value& v) {
        return std::holds_alternative<bool>(v) ? "b" : std::holds_alternative<int32_t>(v) ? "i" : "s";
    }

    static void appendVariant(DBusMessageIter* it, const Value& v) {
        DBusMessageIter var;
        // The signature given here must match the type appended below, or libdbus rejects the
        // append.
        dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature(v), &var);
        if (auto* b = std::get_if<bool>(&v)) {
            // libdbus reads a 32-bit dbus_bool_t through the pointer, so the one-byte C++ bool is
            // widened first.
            dbus_bool_t flag = *b;
            dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &flag);
        } else if (auto* i = std::get_if<int32_t>(&v)) {
            dbus_message_iter_append_basic(&var, DBUS_TYPE_INT32, i);
        } else {
            const char* text = std::get<std::string>(v).c_str();
            dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &text);
        }
        dbus_message_iter_close_container(it, &var);
    }

    // Names are inserted unescaped and so must be valid in an XML attribute. Methods are not
    // listed, just the properties.
    std::string introspection() const {
        std::string xml = "<node><interface name=\"" + properties.interface + "\">";
        for (const auto& [name, value] : properties.values)
            xml += "<property name=\"" + name + "\" type=\"" + signature(value) + "\" access=\"read\"/>";
        return xml + "</interface></node>";
    }

    // The reply to a property read or an introspection, or null when the handler answers.
    DBusMessage* describe(DBusMessage* msg, const Call& call) const {
        // Without an interface name, even Introspect and Properties calls go to the handler.
        if (properties.interface.empty()) return nullptr;
        if (call.interface == "org.freedesktop.DBus.Introspectable" && call.member == "Introspect") {
            DBusMessage* reply = dbus_message_new_method_return(msg);
            std::string xml = introspection();
            const char* text = xml.c_str();
            dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            return reply;
        }
        if (call.interface != "org.freedesktop.DBus.Properties") return nullptr;
        // Get and GetAll both carry the interface name as their first string.
        bool ours = !call.strings.empty() && call.strings[0] == properties.interface;
        if (call.member == "Get" && call.strings.size() == 2) {
            auto found = properties.values.find(call.strings[1]);
            if (!ours || found == properties.values.end())
                return dbus_message_new_error(msg, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            appendVariant(&it, found->second);
            return reply;
        }
        if (call.member == "GetAll") {
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it, dict;
            dbus_message_iter_init_append(reply, &it);
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
            for (const auto& [name, value] : properties.values) {
                // For another interface the reply is an empty dictionary, where Get answers with
                // an error.
                if (!ours) break;
                DBusMessageIter entry;
                // Containers nest strictly: each entry is closed before the next opens, and the
                // array after the last one.
                dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
                const char* key = name.c_str();
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
                appendVariant(&entry, value);
                dbus_message_iter_close_container(&dict, &entry);
            }
            dbus_message_iter_close_container(&it, &dict);
            return reply;
        }
        // Whatever else is called on the Properties interface ends here: Set, but also a Get
        // without exactly two string arguments.
        return dbus_message_new_error(msg, DBUS_ERROR_PROPERTY_READ_ONLY, "read-only properties");
    }

    // Sends one reply per method call, from describe() or else from the handler. Both kinds are
    // recorded, so property reads count in waitForCalls() too.
    void answer(DBusMessage* msg) {
        Call call;
        // The interface is optional in a D-Bus method call, and a std::string cannot be built from
        // null.
        call.interface = dbus_message_get_interface(msg) ? dbus_message_get_interface(msg) : "";
        call.member = dbus_message_get_member(msg) ? dbus_message_get_member(msg) : "";
        DBusMessageIter it;
        if (dbus_message_iter_init(msg, &it)) collect(&it, call.strings);
        DBusMessage* reply = describe(msg, call);
        if (!reply) {
            Answer a = handler(call);
            reply = a.error.empty() ? dbus_message_new_method_return(msg)
                                    : dbus_message_new_error(msg, a.error.c_str(), "refused by the fake");
            // Descriptor 0 is valid, so -1 stands for none; with an error name set, the descriptor
            // is ignored.
            if (a.error.empty() && a.fd >= 0)
                dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &a.fd, DBUS_TYPE_INVALID);
        }
        // Sending just queues the reply; the flush writes it out before the call is recorded
        // below.
        dbus_connection_send(conn, reply, nullptr);
        dbus_connection_flush(conn);
        dbus_message_unref(reply);
        // Recorded once answered, so a waiting test may close what the answer carried.
        {
            std::lock_guard lk(mu);
            calls.push_back(call);
        }
        cv.notify_all();
    }

    // The 50 ms limit lets the loop notice `stopping` soon when the bus is idle; a lost connection
    // ends it as well. One read can bring several messages, so the inner loop empties the queue.
    // Signals, such as the bus's NameAcquired, are dropped.
    void run() {
        while (!stopping && dbus_connection_read_write(conn, 50)) {
            while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
                if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(msg);
                dbus_message_unref(msg);
            }
        }
    }
};

FakeDBusService::FakeDBusService(const std::string& address, const std::string& name, Handler handler,
                                 Properties properties)
    : impl_(std::make_unique<Impl>()) {
    dbus_threads_init_default();
    impl_->handler = std::move(handler);
    impl_->properties = std::move(properties);
    DBusError err;
    dbus_error_init(&err);
    // A private connection, since libdbus hands out shared ones per address and those must not be
    // closed by one user.
    impl_->conn = dbus_connection_open_private(address.c_str(), &err);
    // Without queueing, a name that is already taken fails at once instead of leaving this service
    // waiting behind its owner.
    bool ok = impl_->conn && dbus_bus_register(impl_->conn, &err) &&
              dbus_bus_request_name(impl_->conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    if (!ok) {
        // A taken name comes back as a result code with no error set, hence the fallback text.
        std::string why = err.message ? err.message : "cannot own " + name;
        dbus_error_free(&err);
        // The destructor does not run when a constructor throws, so the connection is released
        // here.
        if (impl_->conn) {
            dbus_connection_close(impl_->conn);
            dbus_connection_unref(impl_->conn);
        }
        throw std::runtime_error(why);
    }
    // With this off, losing the bus ends run() and not the whole test process.
    dbus_connection_set_exit_on_disconnect(impl_->conn, FALSE);
    // The raw pointer stays valid because the destructor joins the thread before impl_ is freed.
    impl_->thread = std::thread([im = impl_.get()] { im->run(); });
}

// The join must come before the close, as the thread may still be using the connection; it also
// waits for a handler in progress.
FakeDBusService::~FakeDBusService() {
    impl_->stopping = true;
    impl_->thread.join();
    dbus_connection_close(impl_->conn);
    dbus_connection_unref(impl_->conn);
}

std::vector<FakeDBusService::Call> FakeDBusService::calls() const {
    std::lock_guard lk(impl_->mu);
    return impl_->calls;
}

// Counts from construction, not from this call: with three calls already recorded, waiting for 3
// returns at once.
bool FakeDBusService::waitForCalls(size_t n, double seconds) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return impl_->calls.size() >= n; });
}

// ---- PrivateAvahi

PrivateAvahi::PrivateAvahi(const fs::path& folder) : folder_(folder) {
    // The early returns leave bus_ and daemon_ null, so a test checks `skipped` before it
    // publishes.
    if (!installed({"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish"})) {
        skipped = "dbus-daemon, avahi-daemon or avahi-publish is not installed";
        return;
    }
    // Comes before the daemons start, because children inherit the namespaces of their parent.
    if (!enterPrivateNetwork(true)) {
        skipped = "no private namespaces";
        return;
    }
    ::mkdir("/run/avahi-daemon", 0755);  // the daemon's pid file, in this namespace's own /run
    bus_ = std::make_unique<PrivateBus>(folder, "system");
    // Set before avahi-daemon starts; its own variable map is empty, so it learns the bus address
    // from this environment, as avahi-publish does later.
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    std::ofstream(folder / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                            "[wide-area]\nenable-wide-area=no\n"
                                            "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"avahi-daemon", "-f", (folder / "avahi.conf").string(), "--no-drop-root",
                                 "--no-chroot", "--no-rlimits"},
        std::map<std::string, std::string>{}, folder / "avahi.log");
    if (!waitForText(folder / "avahi.log", "Server startup complete", 30))
        throw std::runtime_error("avahi-daemon did not start: " + startupLog());
}

PrivateAvahi::~PrivateAvahi() = default;

std::string PrivateAvahi::startupLog() const { return readText(folder_ / "avahi.log"); }

// publish("TV", "_x._tcp", 80, {"a=b"}) runs avahi-publish -s TV _x._tcp 80 a=b.
std::unique_ptr<ChildProcess> PrivateAvahi::publish(const std::string& name, const std::string& type, int port,
                                                    const std::vector<std::string>& txt) {
    std::vector<std::string> argv{"avahi-publish", "-s", name, type, std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    // A new log for each publication, so an "Established" from an earlier one cannot end the wait.
    fs::path log = folder_ / ("publish-" + std::to_string(++published_) + ".log");
    auto p = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, log);
    if (!waitForText(log, "Established", 30)) return nullptr;
    return p;
}

}  // namespace mira::test
