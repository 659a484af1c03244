/*
 * Talks to the desktop's screen-sharing portal over a private D-Bus connection and turns its
 * asynchronous answers into blocking calls with a time limit. connect opens and registers the
 * connection, start walks one session through CreateSession, SelectSources and Start, and
 * openPipeWireRemote then fetches the descriptor for that session. The three steps of start go
 * through request, which sends a call and reads signals until the matching Response arrives. All
 * of them share one Impl, whose session path is set by the first step and needed by the later
 * ones. A Closed signal may turn up during any read, so both request and closed look for it.
 */
#include "Platform/Wayland/PortalScreenCast.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Platform/Desktop/DBusCall.h"

namespace mira {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Limits the blocking calls only. The person's time in the chooser does not count against it,
// because a portal method returns its request handle and sends the real answer later as a signal.
constexpr int kCallTimeoutMs = 10000;
// The same number is a bit in AvailableCursorModes and the value sent as cursor_mode.
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;

using Value = std::variant<std::string, uint32_t, bool>;
struct Option {
    const char* key;
    // The alternative held decides the D-Bus type on the wire, so a number must be a uint32_t and
    // a text a std::string. Under older variant rules a bare literal would become a bool.
    Value value;
};

// Ties a DBusError to a scope: libdbus wants it initialised before use and freed once set. Freeing
// one that was never set does nothing.
struct DBusErr {
    DBusError e;
    DBusErr() { dbus_error_init(&e); }
    ~DBusErr() { dbus_error_free(&e); }
    std::string text() const { return std::string(e.name ? e.name : "error") + ": " + (e.message ? e.message : ""); }
};

// Writes the value inside a variant whose signature matches the alternative held: "s", "u" or "b".
// False means libdbus ran out of memory, which call reports as such.
bool appendVariant(DBusMessageIter* it, const Value& v) {
    DBusMessageIter var;
    if (auto* s = std::get_if<std::string>(&v)) {
        // libdbus takes the address of the value, and for a string the value is the pointer
        // itself, hence a named variable to point at.
        const char* p = s->c_str();
        return dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &var) &&
               dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &p) && dbus_message_iter_close_container(it, &var);
    }
    if (auto* u = std::get_if<uint32_t>(&v))
        return dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "u", &var) &&
               dbus_message_iter_append_basic(&var, DBUS_TYPE_UINT32, u) && dbus_message_iter_close_container(it, &var);
    // D-Bus booleans are 32 bits wide, so the address of a C++ bool would make libdbus read too
    // many bytes.
    dbus_bool_t b = std::get<bool>(v) ? TRUE : FALSE;
    return dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "b", &var) &&
           dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &b) && dbus_message_iter_close_container(it, &var);
}

// Appends an a{sv} of options.
bool appendOptions(DBusMessageIter* it, const std::vector<Option>& options) {
    DBusMessageIter dict;
    // The array is opened even for an empty list, because the methods called here still expect the
    // a{sv} argument.
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
    for (const auto& o : options) {
        DBusMessageIter entry;
        // A dict entry takes no signature of its own; the "{sv}" given for the array already fixes
        // it.
        if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
            !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &o.key) || !appendVariant(&entry, o.value) ||
            !dbus_message_iter_close_container(&dict, &entry))
            return false;
    }
    return dbus_message_iter_close_container(it, &dict);
}

bool appendPath(DBusMessageIter* it, const std::string& path) {
    const char* p = path.c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p);
}

bool appendString(DBusMessageIter* it, const std::string& s) {
    const char* p = s.c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// What a Response signal's a{sv} results hold that we use.
struct Results {
    std::string sessionHandle, restoreToken;
    std::optional<uint32_t> nodeId;
    int width = 0, height = 0;
};

// Reads a string or an object path, since request handles come as paths and restore tokens as
// strings. Any other type, or the end of the arguments, gives an empty string. The text is copied
// because libdbus's pointer lasts only as long as the message.
std::string basicString(DBusMessageIter* it) {
    int t = dbus_message_iter_get_arg_type(it);
    if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return {};
    const char* s = nullptr;
    dbus_message_iter_get_basic(it, &s);
    return s ? s : "";
}

// One stream's (u a{sv}): the node id and its size.
void readStream(DBusMessageIter* structIt, Results& r) {
    if (dbus_message_iter_get_arg_type(structIt) != DBUS_TYPE_UINT32) return;
    uint32_t node = 0;
    dbus_message_iter_get_basic(structIt, &node);
    // Stored before the properties are looked at, so a stream without a usable property list still
    // counts as started.
    r.nodeId = node;
    if (!dbus_message_iter_next(structIt) || dbus_message_iter_get_arg_type(structIt) != DBUS_TYPE_ARRAY) return;
    DBusMessageIter props;
    dbus_message_iter_recurse(structIt, &props);
    // At the end of the array the type is DBUS_TYPE_INVALID, which ends the loop and also covers
    // an empty array.
    for (; dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&props)) {
        DBusMessageIter entry, var;
        dbus_message_iter_recurse(&props, &entry);
        std::string key = basicString(&entry);
        if (key != "size" || !dbus_message_iter_next(&entry)) continue;
        dbus_message_iter_recurse(&entry, &var);
        // The size is a struct of two int32, such as (1920, 1080). A number of another type leaves
        // its side at 0, which callers see as an unknown size.
        if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_STRUCT) continue;
        DBusMessageIter size;
        dbus_message_iter_recurse(&var, &size);
        int32_t w = 0, h = 0;
        if (dbus_message_iter_get_arg_type(&size) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&size, &w);
        if (dbus_message_iter_next(&size) && dbus_message_iter_get_arg_type(&size) == DBUS_TYPE_INT32)
            dbus_message_iter_get_basic(&size, &h);
        r.width = w, r.height = h;
    }
}

// Picks the known keys out of the dictionary and passes over the rest. A result of the wrong type
// leaves its field empty, so start has to check what it needs.
Results readResults(DBusMessageIter* dictIt) {
    Results r;
    if (dbus_message_iter_get_arg_type(dictIt) != DBUS_TYPE_ARRAY) return r;
    DBusMessageIter dict;
    dbus_message_iter_recurse(dictIt, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, var;
        dbus_message_iter_recurse(&dict, &entry);
        std::string key = basicString(&entry);
        if (!dbus_message_iter_next(&entry)) continue;
        dbus_message_iter_recurse(&entry, &var);
        if (key == "session_handle") r.sessionHandle = basicString(&var);
        else if (key == "restore_token") r.restoreToken = basicString(&var);
        else if (key == "streams" && dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_ARRAY) {
            DBusMessageIter streams;
            dbus_message_iter_recurse(&var, &streams);
            // One source was asked for: the first stream is it.
            if (dbus_message_iter_get_arg_type(&streams) == DBUS_TYPE_STRUCT) {
                DBusMessageIter s;
                dbus_message_iter_recurse(&streams, &s);
                readStream(&s, r);
            }
        }
    }
    return r;
}

}  // namespace

struct PortalScreenCast::Impl {
    DBusConnection* conn = nullptr;
    std::string sender;  // our unique name as request paths spell it
    // Empty until CreateSession has been granted; closeSession and openPipeWireRemote take that to
    // mean there is nothing to act on.
    std::string session;
    // Set by the Closed signal or by a lost bus, and never reset. It also keeps closeSession from
    // closing a session the desktop has already ended.
    bool sessionClosed = false;
    unsigned tokens = 0;

    ~Impl() {
        if (!conn) return;
        // The Close message needs the connection, so it goes out first. A private connection must
        // then be closed explicitly before its last reference is dropped.
        closeSession();
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }

    void closeSession() {
        if (session.empty() || sessionClosed) return;
        DBusMessage* msg = dbus_message_new_method_call(kService, session.c_str(), kSession, "Close");
        if (msg) {
            // No reply is awaited, so a portal that hangs cannot delay destruction. The flush
            // pushes the message out before the destructor closes the connection.
            dbus_connection_send(conn, msg, nullptr);
            dbus_connection_flush(conn);
            dbus_message_unref(msg);
        }
        session.clear();
    }

    // Makes a name for a request or session object that does not repeat: the process id separates
    // programs and the static counter separates instances and calls. For process 4321 the first is
    // "mira4321_1_1". It becomes part of an object path, which allows only letters, digits and
    // underscores.
    std::string token() {
        static std::atomic<unsigned> counter{0};
        return "mira" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + std::to_string(++tokens);
    }

    // Notes the session's Closed signal; true when the message was that signal.
    bool noteClosed(DBusMessage* msg) {
        if (!dbus_message_is_signal(msg, kSession, "Closed")) return false;
        const char* path = dbus_message_get_path(msg);
        // The match rule lets through Closed signals of any session, so the path decides whether
        // it is ours.
        if (path && path == session) sessionClosed = true;
        return true;
    }

    static Error failure(const std::string& why) { return Error(kDomain, PortalScreenCast::failed, why); }

    // Calls a ScreenCast method; the reply (the caller unrefs it).
    Result<DBusMessage*> call(const char* method, const std::function<bool(DBusMessageIter*)>& args) {
        DBusMessage* msg = dbus_message_new_method_call(kService, kObject, kScreenCast, method);
        if (!msg) return failure("out of memory");
        DBusMessageIter it;
        dbus_message_iter_init_append(msg, &it);
        // The callback appends the arguments in the method's order; the only failure it can report
        // is lack of memory.
        if (!args(&it)) {
            dbus_message_unref(msg);
            return failure("out of memory");
        }
        DBusErr err;
        // Signals that arrive while this blocks stay in the connection's queue, where request
        // finds them afterwards.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, kCallTimeoutMs, &err.e);
        dbus_message_unref(msg);
        if (!reply) return failure(std::string(method) + ": " + err.text());
        return reply;
    }

    // Calls a method that answers through a Request object and waits for its Response: the
    // response code (0 granted, 1 refused by the person, 2 ended otherwise). No answer in time
    // counts as a refusal: a chooser left open.
    Result<uint32_t> request(const char* method, const std::function<bool(DBusMessageIter*)>& args,
                             const std::string& handleToken, Results* results, double timeoutSeconds,
                             const std::function<bool()>& cancelled) {
        // The portal builds the request path from the caller's name and its handle_token, so it is
        // known before the call. For sender "1_42" it ends in "/request/1_42/" and the token. A
        // Response is accepted on this path or on the one the reply names.
        std::string expected = std::string(kObject) + "/request/" + sender + "/" + handleToken;
        auto called = call(method, args);
        if (!called) return called.error();
        DBusMessage* reply = *called;
        std::string handle = expected;
        DBusMessageIter it;
        if (dbus_message_iter_init(reply, &it)) {
            std::string h = basicString(&it);
            if (!h.empty()) handle = h;  // older portals chose their own path
        }
        dbus_message_unref(reply);

        // The clock starts after the method call has returned, so the call's own timeout comes on
        // top of this.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            // The queue is emptied before the deadline is checked. An answer that is already here
            // therefore wins over a timeout or a cancellation, even with a timeout of zero.
            while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
                // The signal may come while we wait for something else, and a popped message is
                // not seen again.
                noteClosed(msg);
                const char* path = dbus_message_get_path(msg);
                if (dbus_message_is_signal(msg, kRequest, "Response") && path && (handle == path || expected == path)) {
                    // A Response without a readable code counts as ended otherwise, so a malformed
                    // answer is never taken as consent.
                    uint32_t code = 2;
                    DBusMessageIter a;
                    if (dbus_message_iter_init(msg, &a) && dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_UINT32) {
                        dbus_message_iter_get_basic(&a, &code);
                        if (dbus_message_iter_next(&a)) *results = readResults(&a);
                    }
                    dbus_message_unref(msg);
                    return code;
                }
                dbus_message_unref(msg);
            }
            // An empty function means the caller cannot cancel, and calling it would throw.
            bool stop = cancelled && cancelled();
            if (stop || std::chrono::steady_clock::now() >= deadline) {
                // Tell the portal we no longer wait, so its chooser goes away.
                if (DBusMessage* close = dbus_message_new_method_call(kService, handle.c_str(), kRequest, "Close")) {
                    dbus_connection_send(conn, close, nullptr);
                    dbus_connection_flush(conn);
                    dbus_message_unref(close);
                }
                return Error(kDomain, PortalScreenCast::refused,
                             stop ? std::string("cancelled") : std::string("the desktop did not answer ") + method + " in time");
            }
            // Sleeps until data arrives or 50 ms pass, which also sets how soon a cancellation is
            // noticed. False means the connection is lost.
            if (!dbus_connection_read_write(conn, 50)) return failure("the session bus went away");
        }
    }

    // Reads a uint32 property of the ScreenCast interface. Nothing is returned when the call fails
    // or the type differs, and each caller picks its own default.
    std::optional<uint32_t> property(const char* name) {
        DBusMessage* msg =
            dbus_message_new_method_call(kService, kObject, "org.freedesktop.DBus.Properties", "Get");
        if (!msg) return std::nullopt;
        const char* iface = kScreenCast;
        dbus_message_append_args(msg, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusErr err;
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, kCallTimeoutMs, &err.e);
        dbus_message_unref(msg);
        if (!reply) return std::nullopt;
        std::optional<uint32_t> value;
        DBusMessageIter it, var;
        if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &var);
            if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_UINT32) {
                uint32_t u = 0;
                dbus_message_iter_get_basic(&var, &u);
                value = u;
            }
        }
        dbus_message_unref(reply);
        return value;
    }
};

PortalScreenCast::PortalScreenCast(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalScreenCast::~PortalScreenCast() = default;

Result<std::unique_ptr<PortalScreenCast>> PortalScreenCast::connect() {
    static std::once_flag threads;
    // Makes libdbus take locks, and runs once per process before the first connection is opened
    // here.
    std::call_once(threads, [] { dbus_threads_init_default(); });
    auto unavailable = [](const std::string& why) { return Error(kDomain, PortalScreenCast::unavailable, why); };
    auto address = DBusCall::address(DBusCall::Bus::session);
    if (!address) return unavailable("no session bus");
    // From here on the Impl owns the connection, so each early return below closes it through the
    // destructor.
    auto impl = std::make_unique<Impl>();
    DBusErr err;
    // A private connection has a message queue of its own. On a shared one, popping messages here
    // would take them from other users in the process.
    impl->conn = dbus_connection_open_private(address->c_str(), &err.e);
    if (!impl->conn) return unavailable(err.text());
    // Losing the bus must not end the process. With this off a disconnect shows up as a failed
    // read, which request and closed handle.
    dbus_connection_set_exit_on_disconnect(impl->conn, FALSE);
    if (!dbus_bus_register(impl->conn, &err.e)) return unavailable(err.text());
    if (!dbus_bus_name_has_owner(impl->conn, kService, &err.e))
        return unavailable("the desktop offers no screen-sharing portal");
    // ":1.42" appears in request paths as "1_42".
    std::string unique = dbus_bus_get_unique_name(impl->conn);
    if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
    for (char& c : unique)
        if (c == '.') c = '_';
    impl->sender = unique;
    // The rules go out on the same connection before any request, so the bus knows them by the
    // time a Response can be sent. A null error means they are sent without waiting for a reply.
    dbus_bus_add_match(impl->conn, "type='signal',interface='org.freedesktop.portal.Request',member='Response'",
                       nullptr);
    dbus_bus_add_match(impl->conn, "type='signal',interface='org.freedesktop.portal.Session',member='Closed'",
                       nullptr);
    return std::unique_ptr<PortalScreenCast>(new PortalScreenCast(std::move(impl)));
}

uint32_t PortalScreenCast::availableSourceTypes() { return impl_->property("AvailableSourceTypes").value_or(0); }

Result<PortalScreenCast::Started> PortalScreenCast::start(uint32_t types, const std::string& restoreToken,
                                                          double timeoutSeconds, const std::function<bool()>& cancelled) {
    auto& i = *impl_;
    // Every Response but 0 is a no: the person's (1), or a chooser closed otherwise (2).
    auto refusal = [](uint32_t code, const char* what) {
        return Error(kDomain, refused,
                     code == 1 ? std::string("screen sharing was refused") : std::string(what) + " was cancelled");
    };

    // A session.
    Results r;
    // The same token must go into the handle_token option and to request, which derives the
    // expected path from it. The second token names the session and not the request.
    std::string token = i.token();
    std::string sessionToken = i.token();
    auto code = i.request(
        "CreateSession",
        [&](DBusMessageIter* it) {
            return appendOptions(it, {{"handle_token", token}, {"session_handle_token", sessionToken}});
        },
        token, &r, timeoutSeconds, cancelled);
    if (!code) return code.error();
    if (*code != 0) return refusal(*code, "the session");
    if (r.sessionHandle.empty()) return Impl::failure("the portal gave no session");
    // Kept as soon as it is known, so the destructor closes the session even if a later step is
    // refused.
    i.session = r.sessionHandle;

    // The source: the portal's chooser (or the restore token) picks it.
    uint32_t cursorModes = i.property("AvailableCursorModes").value_or(0);
    // An unreadable version counts as the oldest, so no newer option is sent.
    uint32_t version = i.property("version").value_or(1);
    token = i.token();
    std::vector<Option> options{{"handle_token", token}, {"types", types}, {"multiple", false}};
    if (cursorModes & kCursorEmbedded) options.push_back({"cursor_mode", kCursorEmbedded});
    // persist_mode and restore_token exist from version 4 of the interface. With version 3 the
    // caller's restore token is left out and the chooser appears as usual.
    if (version >= 4) {
        options.push_back({"persist_mode", kPersistUntilRevoked});
        if (!restoreToken.empty()) options.push_back({"restore_token", restoreToken});
    }
    code = i.request(
        "SelectSources",
        [&](DBusMessageIter* it) { return appendPath(it, i.session) && appendOptions(it, options); }, token, &r,
        timeoutSeconds, cancelled);
    if (!code) return code.error();
    if (*code != 0) return refusal(*code, "choosing what to share");

    // Start: here the chooser appears.
    token = i.token();
    // Cleared so that node, size and restore token can come only from the answer to Start.
    r = {};
    code = i.request(
        "Start",
        [&](DBusMessageIter* it) {
            return appendPath(it, i.session) && appendString(it, "") && appendOptions(it, {{"handle_token", token}});
        },
        token, &r, timeoutSeconds, cancelled);
    if (!code) return code.error();
    if (*code != 0) return refusal(*code, "choosing what to share");
    // Tests whether a node was reported at all, not its number.
    if (!r.nodeId) return Impl::failure("the portal started no stream");
    return Started{*r.nodeId, r.width, r.height, r.restoreToken};
}

Result<int> PortalScreenCast::openPipeWireRemote() {
    auto& i = *impl_;
    // Needs a session from start; without one there is no path to send.
    if (i.session.empty()) return Impl::failure("no session");
    auto reply = i.call("OpenPipeWireRemote",
                        [&](DBusMessageIter* it) { return appendPath(it, i.session) && appendOptions(it, {}); });
    if (!reply) return reply.error();
    int fd = -1;
    DBusMessageIter it;
    if (dbus_message_iter_init(*reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UNIX_FD)
        dbus_message_iter_get_basic(&it, &fd);  // a duplicate that we own
    // This closes the message's own copy of the descriptor, while the duplicate stays open for the
    // caller.
    dbus_message_unref(*reply);
    if (fd < 0) return Impl::failure("the portal gave no PipeWire remote");
    return fd;
}

bool PortalScreenCast::closed() {
    auto& i = *impl_;
    // The answer is final: once closed, the bus is not read again.
    if (!i.sessionClosed) {
        // Reading may fail only when the bus is gone, and then the session is gone too.
        if (!dbus_connection_read_write(i.conn, 0)) i.sessionClosed = true;
        // Messages read before the connection was lost are still taken from the queue. Anything
        // that is not a Closed signal is dropped, which is fine as no request is waiting here.
        while (DBusMessage* msg = dbus_connection_pop_message(i.conn)) {
            i.noteClosed(msg);
            dbus_message_unref(msg);
        }
    }
    return i.sessionClosed;
}

}  // namespace mira
