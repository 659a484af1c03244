/*
 * Brings up a private sway, PipeWire and portal stack for a test, and can replace the portal with
 * a small D-Bus service of its own. start() goes in dependency order: the bus, the compositor,
 * PipeWire and its helpers, then the portal programs, waiting for a socket or bus name where a
 * later step relies on one. env_ grows along the way, so each program gets the addresses known
 * when it is launched, and this process gets them only once all is up. The fake portal serves its
 * connection from one thread; callers reach that thread's records through a mutex and atomics.
 * SharedScreen joins a desktop without compositor, a picture source and the fake portal.
 */
#include "Kit/WaylandDesktop.h"

#include <dbus/dbus.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mira::test {

namespace fs = std::filesystem;

namespace {

// Both the owner of sway's 0700 folder and the ids given to setpriv; the two must agree or sway
// cannot create its sockets there.
constexpr uid_t kNobody = 65534;

// Used for polling: a bus that cannot be reached, a failed registration and a name without owner
// all give false, so the caller simply tries again.
bool busHasName(const std::string& address, const char* name) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    bool has = false;
    if (conn) {
        // libdbus can end the whole process when a connection drops; a lost bus must only make
        // this probe fail.
        dbus_connection_set_exit_on_disconnect(conn, FALSE);
        // The bus serves no other call before a connection has registered, hence the order.
        if (dbus_bus_register(conn, &err)) has = dbus_bus_name_has_owner(conn, name, &err);
        // A private connection has to be closed explicitly before its last reference is dropped.
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    dbus_error_free(&err);
    return has;
}

// The Wayland socket sway made in `folder` (not its lock file).
std::optional<fs::path> waylandSocket(const fs::path& folder) {
    // With an error code, a folder that cannot be opened gives an empty loop rather than an
    // exception, which pollers read as "not there yet".
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        auto name = e.path().filename().string();
        // rfind with position 0 is a prefix test: "wayland-1" passes, "wayland-1.lock" does not.
        if (name.rfind("wayland-", 0) == 0 && e.path().extension() != ".lock" && e.is_socket(ec)) return e.path();
    }
    return std::nullopt;
}

// The name of sway's IPC socket contains its process id, so it is found by prefix instead of being
// built.
std::optional<fs::path> swaySocket(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("sway-ipc.", 0) == 0 && e.is_socket(ec)) return e.path();
    return std::nullopt;
}

// The mask keeps six digits, so 0xFFD02020 becomes "#D02020"; with the terminator that fills the
// eight bytes exactly.
std::string hex(uint32_t rgb) {
    char s[8];
    std::snprintf(s, sizeof s, "#%06X", rgb & 0xFFFFFF);
    return s;
}

}  // namespace

// Ends in one of three states: skipped is set and nothing was started, ok_ is true, or failure_
// holds the reason and the logs.
WaylandDesktop::WaylandDesktop(const Options& options) {
    std::vector<std::string> needed{"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon"};
    if (options.compositor)
        needed.insert(needed.end(), {"/usr/bin/sway", "/usr/bin/swaybg", "/usr/bin/swaymsg",
                                     "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr"});
    if (options.pulse) needed.push_back("/usr/bin/pipewire-pulse");
    // Only root needs setpriv, because only then does startCompositor() change the user.
    if (options.compositor && ::getuid() == 0) needed.push_back("/usr/bin/setpriv");
    if (!installed(needed)) {
        skipped = options.compositor
                      ? "sway, swaybg, PipeWire, WirePlumber or xdg-desktop-portal(-wlr) is not installed"
                      : "PipeWire or WirePlumber is not installed";
        return;
    }
    try {
        // Catching here lets the constructor finish, so the destructor still runs and stops
        // whatever had started before the exception.
        ok_ = start(options);
    } catch (const std::exception& e) {
        failure_ = e.what();
    }
    if (!ok_) failure_ += "\n" + logs();
}

WaylandDesktop::~WaylandDesktop() {
    // The portal first, the compositor last: each goes while what it uses still answers.
    portal_.reset();
    // After a skipped or failed start some of these are null, and reset() on a null pointer does
    // nothing.
    xdpw_.reset();
    pulse_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    sway_.reset();
    bus_.reset();
}

// The child gets a copy of env_ as it is now; entries added later do not reach programs already
// running.
std::unique_ptr<ChildProcess> WaylandDesktop::spawn(const std::string& name, std::vector<std::string> argv,
                                                    std::map<std::string, std::string> env) {
    // emplace keeps an existing key, so the caller's values win: sway keeps its own
    // XDG_RUNTIME_DIR although env_ has one too.
    for (const auto& [k, v] : env_) env.emplace(k, v);
    // Recorded before the launch, so logs() also covers a program whose launch throws.
    logNames_.push_back(name);
    return std::make_unique<ChildProcess>(std::move(argv), std::move(env), dir_.path() / (name + ".log"));
}

// Stops at the first program that does not appear, with failure_ set; those already running stay
// in their members for the destructor.
bool WaylandDesktop::start(const Options& options) {
    // Others must pass through the top folders to reach sway's socket folder.
    ::chmod(dir_.path().c_str(), 0711);
    runtime_ = dir_.path() / "run";
    swayRuntime_ = runtime_ / "sway";
    // Creates both levels, runtime_ included. The umask shapes the modes of new folders, so they
    // are set explicitly afterwards.
    fs::create_directories(swayRuntime_);
    ::chmod(runtime_.c_str(), 0711);
    ::chmod(swayRuntime_.c_str(), 0700);
    fs::path home = dir_.path() / "home";
    fs::create_directories(home);

    // The bus comes first because its address is part of the environment every later program
    // receives.
    bus_ = std::make_unique<PrivateBus>(runtime_, "session");
    env_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_CURRENT_DESKTOP", "sway"},
            {"XDG_SESSION_TYPE", "wayland"}};

    // Has to precede the other programs: it adds WAYLAND_DISPLAY to env_, which they pick up when
    // spawned.
    if (options.compositor && !startCompositor(options)) return false;

    pipewire_ = spawn("pipewire", {"pipewire"}, {});
    // WirePlumber and the PulseAudio server are clients of this socket, so neither is launched
    // before it exists.
    if (!waitUntil([&] { return fs::exists(pipewireSocket()); }, 20)) {
        failure_ = "pipewire did not start";
        return false;
    }
    wireplumber_ = spawn("wireplumber", {"wireplumber"}, {});
    if (options.pulse) {
        pulse_ = spawn("pipewire-pulse", {"pipewire-pulse"}, {});
        if (!waitUntil([&] { return fs::exists(runtime_ / "pulse" / "native"); }, 20)) {
            failure_ = "pipewire-pulse did not start";
            return false;
        }
        // Set only now that the socket exists; the programs spawned below and this process inherit
        // it.
        env_["PULSE_SERVER"] = "unix:" + (runtime_ / "pulse" / "native").string();
    }

    if (options.compositor) {
        // The portal's wlroots backend shares the one output without a chooser.
        fs::path xdpwConfig = dir_.path() / "xdpw.conf";
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before the backend reads it.
        std::ofstream(xdpwConfig) << "[screencast]\nchooser_type=none\noutput_name=" << outputName()
                                  << "\nmax_fps=60\n";
        xdpw_ = spawn("xdg-desktop-portal-wlr",
                      {"/usr/libexec/xdg-desktop-portal-wlr", "-l", "DEBUG", "-c", xdpwConfig.string()}, {});
        // The front end reaches its backend by this bus name, so the name must have an owner
        // before the front end starts.
        if (!waitUntil([&] { return busHasName(bus_->address(), "org.freedesktop.impl.portal.desktop.wlr"); }, 20)) {
            failure_ = "xdg-desktop-portal-wlr did not start";
            return false;
        }
        portal_ = spawn("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"}, {});
        if (!waitUntil([&] { return busHasName(bus_->address(), "org.freedesktop.portal.Desktop"); }, 20)) {
            failure_ = "xdg-desktop-portal did not start";
            return false;
        }
    }
    // Done last, so a start that fails on the way leaves this process's variables as they were.
    for (const auto& [k, v] : env_) scoped_.set(k, v);
    scoped_.unset("DISPLAY");  // the capture must not fall back to an X server
    return true;
}

// The compositor: one headless output of the given size, filled with the colour.
bool WaylandDesktop::startCompositor(const Options& options) {
    bool root = ::getuid() == 0;
    // The folder is 0700, so it has to change owner before sway, running as that user, tries to
    // create its sockets in it.
    if (root && ::chown(swayRuntime_.c_str(), kNobody, kNobody) != 0) {
        failure_ = "cannot hand sway's folder to an unprivileged user";
        return false;
    }
    fs::path swayConfig = dir_.path() / "sway.conf";
    // With the default options the second line reads "output HEADLESS-1 resolution 1280x720 bg
    // #D02020 solid_color".
    std::ofstream(swayConfig) << "xwayland disable\n"
                              << "output " << outputName() << " resolution " << options.width << "x"
                              << options.height << " bg " << hex(options.colour) << " solid_color\n";
    ::chmod(swayConfig.c_str(), 0644);
    // Under root this becomes "setpriv --reuid=65534 --regid=65534 --clear-groups sway -c ...".
    // setpriv replaces itself with sway, so the child process held in sway_ is sway and not a
    // wrapper around it.
    std::vector<std::string> swayArgv{"sway", "-c", swayConfig.string()};
    if (root)
        swayArgv.insert(swayArgv.begin(), {"setpriv", "--reuid=" + std::to_string(kNobody),
                                           "--regid=" + std::to_string(kNobody), "--clear-groups"});
    // With no GPU here wlroots renders in software (pixman).
    sway_ = spawn("sway", swayArgv,
                  {{"XDG_RUNTIME_DIR", swayRuntime_.string()},
                   {"HOME", swayRuntime_.string()},
                   {"WLR_BACKENDS", "headless"},
                   {"WLR_RENDERER", "pixman"},
                   {"WLR_LIBINPUT_NO_DEVICES", "1"}});
    // Filled by the lambda below, so it holds a path once the wait succeeds. Both sockets are
    // required: clients connect to the Wayland one, swaymsg to the IPC one.
    std::optional<fs::path> socket;
    if (!waitUntil([&] { return (socket = waylandSocket(swayRuntime_)) && swaySocket(swayRuntime_); }, 20)) {
        failure_ = "sway did not start";
        return false;
    }
    // An absolute path: the other programs keep the common runtime folder.
    env_["WAYLAND_DISPLAY"] = socket->string();
    return true;
}

// Needs a desktop whose start got as far as the bus; bus_ is null when the desktop was skipped.
const std::string& WaylandDesktop::busAddress() const { return bus_->address(); }

// The socket is looked up on each call, so without a running compositor's socket this returns
// false instead of launching swaymsg.
bool WaylandDesktop::swaymsg(const std::string& command, std::string* output) {
    auto socket = swaySocket(swayRuntime_);
    if (!socket) return false;
    return runProgram({"swaymsg", "-s", socket->string(), command}, output, 20) == 0;
}

// Output is dropped when swaymsg exits with an error, so a caller never parses an error message as
// the tree.
std::string WaylandDesktop::swayTree() {
    auto socket = swaySocket(swayRuntime_);
    std::string out;
    if (!socket || runProgram({"swaymsg", "-s", socket->string(), "-r", "-t", "get_tree"}, &out, 20) != 0) return {};
    return out;
}

// Follows the order in which the programs were launched, each under a header with its name.
std::string WaylandDesktop::logs() const {
    std::string all;
    for (const auto& name : logNames_) all += "--- " + name + "\n" + readText(dir_.path() / (name + ".log"));
    return all;
}

// ---- FakeScreenCastPortal

struct FakeScreenCastPortal::Impl {
    // Set before the thread starts and only read afterwards, so it needs no lock.
    Options options;
    DBusConnection* conn = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Guards calls, session, tokensReceived, typesReceived and chosenType: the service thread
    // writes them, and test threads read most of them.
    mutable std::mutex mu;
    std::vector<std::string> calls;
    std::string session;  // the last session handed out
    std::vector<std::string> tokensReceived;
    std::vector<uint32_t> typesReceived;
    uint32_t chosenType = 1;  // the source type the last selection picked
    // A flag rather than a queue: several requests made before the service thread looks result in
    // one Closed signal.
    std::atomic<bool> closeRequested{false};

    // Finds an option's value in an a{sv}.
    static bool option(DBusMessageIter* it, const char* key, DBusMessageIter* value) {
        // On success `value` stands inside the variant, ready to be read. On failure it may have
        // been moved to another entry or not set at all, so callers test the result first.
        if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
        DBusMessageIter dict;
        // Recursing does not advance `it`, which is why answer() can search the same iterator for
        // one key after another.
        dbus_message_iter_recurse(it, &dict);
        for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&dict, &entry);
            const char* k = nullptr;
            dbus_message_iter_get_basic(&entry, &k);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, value);
            if (std::string(k) == key) return true;
        }
        return false;
    }

    // A missing key and a value of another type both give an empty string, which is how an absent
    // restore_token comes to be recorded as "".
    static std::string token(DBusMessageIter* it, const char* key) {
        DBusMessageIter v;
        if (!option(it, key, &v) || dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_STRING) return {};
        const char* s = nullptr;
        dbus_message_iter_get_basic(&v, &s);
        return s;
    }

    // Returns 0 for a missing key or another type, so an explicit 0 cannot be told from an absent
    // option.
    static uint32_t number(DBusMessageIter* it, const char* key) {
        DBusMessageIter v;
        if (!option(it, key, &v) || dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_UINT32) return 0;
        uint32_t n = 0;
        dbus_message_iter_get_basic(&v, &n);
        return n;
    }

    // Turns the bus name ":1.42" into "1_42", the form portal object paths use; a client can then
    // work out its request path and subscribe before it calls.
    static std::string senderPart(DBusMessage* msg) {
        std::string s = dbus_message_get_sender(msg);
        if (!s.empty() && s[0] == ':') s.erase(0, 1);
        for (char& c : s)
            if (c == '.') c = '_';
        return s;
    }

    // An empty `fill` sends a reply without arguments. Sending only queues the message, and
    // libdbus keeps its own reference, so ours is dropped at once; run() flushes.
    void reply(DBusMessage* msg, const std::function<void(DBusMessageIter*)>& fill) {
        DBusMessage* r = dbus_message_new_method_return(msg);
        DBusMessageIter it;
        dbus_message_iter_init_append(r, &it);
        if (fill) fill(&it);
        dbus_connection_send(conn, r, nullptr);
        dbus_message_unref(r);
    }

    // One entry of an a{sv}: the key and a variant of `signature` that `fill` writes.
    static void addEntry(DBusMessageIter* dict, const char* key, const char* signature,
                         const std::function<void(DBusMessageIter*)>& fill) {
        // Containers must be closed innermost first, and a dictionary entry holds exactly one key
        // and one value.
        DBusMessageIter entry, var;
        dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &var);
        fill(&var);
        dbus_message_iter_close_container(&entry, &var);
        dbus_message_iter_close_container(dict, &entry);
    }

    static void addString(DBusMessageIter* dict, const char* key, const std::string& value) {
        // libdbus takes the address of the pointer, so the text needs a named variable; the bytes
        // are copied while `value` is still alive.
        const char* v = value.c_str();
        addEntry(dict, key, "s", [&](DBusMessageIter* var) { dbus_message_iter_append_basic(var, DBUS_TYPE_STRING, &v); });
    }

    // The stream's source_type and, when told, its size.
    void addStreamProperties(DBusMessageIter* props) {
        // Copied out under the lock, so that the mutex is not held while the message is built.
        uint32_t type;
        {
            std::lock_guard lk(mu);
            type = chosenType;
        }
        addEntry(props, "source_type", "u",
                 [&](DBusMessageIter* var) { dbus_message_iter_append_basic(var, DBUS_TYPE_UINT32, &type); });
        // Both sides must be positive; with 1280x0 the stream is described without a size.
        if (options.width <= 0 || options.height <= 0) return;
        int32_t w = options.width, h = options.height;
        addEntry(props, "size", "(ii)", [&](DBusMessageIter* var) {
            DBusMessageIter size;
            dbus_message_iter_open_container(var, DBUS_TYPE_STRUCT, nullptr, &size);
            dbus_message_iter_append_basic(&size, DBUS_TYPE_INT32, &w);
            dbus_message_iter_append_basic(&size, DBUS_TYPE_INT32, &h);
            dbus_message_iter_close_container(var, &size);
        });
    }

    // Emits Response(code, results) on `path`; `session` adds a session handle, `stream` a stream.
    void respond(const std::string& path, uint32_t code, const std::string& session, bool stream) {
        // No destination is set, so the bus delivers the signal to clients whose match rules cover
        // it.
        DBusMessage* sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Request", "Response");
        DBusMessageIter it, dict, entry, var;
        dbus_message_iter_init_append(sig, &it);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &code);
        // Opened whatever the code is: a refusal carries an empty dictionary, which keeps the
        // signal's signature at "ua{sv}".
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        if (!session.empty()) addString(&dict, "session_handle", session);
        if (stream && !options.restoreToken.empty()) addString(&dict, "restore_token", options.restoreToken);
        // Written out level by level: entry, variant, array, then one struct of node id and
        // properties. The closing calls below mirror the opening ones exactly.
        if (stream) {
            const char* key = "streams";
            DBusMessageIter streams, one, props;
            uint32_t node = options.nodeId;
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(ua{sv})", &var);
            dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "(ua{sv})", &streams);
            dbus_message_iter_open_container(&streams, DBUS_TYPE_STRUCT, nullptr, &one);
            dbus_message_iter_append_basic(&one, DBUS_TYPE_UINT32, &node);
            dbus_message_iter_open_container(&one, DBUS_TYPE_ARRAY, "{sv}", &props);
            addStreamProperties(&props);
            dbus_message_iter_close_container(&one, &props);
            dbus_message_iter_close_container(&streams, &one);
            dbus_message_iter_close_container(&var, &streams);
            dbus_message_iter_close_container(&entry, &var);
            dbus_message_iter_close_container(&dict, &entry);
        }
        dbus_message_iter_close_container(&it, &dict);
        dbus_connection_send(conn, sig, nullptr);
        dbus_message_unref(sig);
    }

    // Runs on the service thread and sends one reply per call. Methods are told apart by name
    // alone; the interface is not looked at.
    void answer(DBusMessage* msg) {
        std::string member = dbus_message_get_member(msg) ? dbus_message_get_member(msg) : "";
        {
            std::lock_guard lk(mu);
            // Recorded before the reply goes out, so a client that has its answer already finds
            // the call in calls(). Property reads are listed too, as "Get".
            calls.push_back(member);
        }
        std::string base = "/org/freedesktop/portal/desktop";
        DBusMessageIter it;
        dbus_message_iter_init(msg, &it);
        if (member == "Get") {
            const char* iface = nullptr;
            const char* name = nullptr;
            dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
            std::string n = name ? name : "";
            // Properties other than these two read as 2.
            uint32_t value = n == "AvailableSourceTypes" ? options.sourceTypes : n == "version" ? 4 : 2;
            reply(msg, [&](DBusMessageIter* out) {
                DBusMessageIter var;
                dbus_message_iter_open_container(out, DBUS_TYPE_VARIANT, "u", &var);
                dbus_message_iter_append_basic(&var, DBUS_TYPE_UINT32, &value);
                dbus_message_iter_close_container(out, &var);
            });
            return;
        }
        if (member == "CreateSession" || member == "SelectSources" || member == "Start") {
            // The options are the last argument.
            while (dbus_message_iter_has_next(&it)) dbus_message_iter_next(&it);
            // With sender ":1.42" and handle_token "t1" this is
            // /org/freedesktop/portal/desktop/request/1_42/t1.
            std::string request = base + "/request/" + senderPart(msg) + "/" + token(&it, "handle_token");
            // Queued before respond() sends its signal; messages on one connection keep their
            // order, so the caller has the request path before the Response arrives.
            reply(msg, [&](DBusMessageIter* out) {
                const char* p = request.c_str();
                dbus_message_iter_append_basic(out, DBUS_TYPE_OBJECT_PATH, &p);
            });
            if (member == "CreateSession") {
                std::string handle = base + "/session/" + senderPart(msg) + "/" + token(&it, "session_handle_token");
                {
                    std::lock_guard lk(mu);
                    session = handle;
                }
                respond(request, options.createSession, handle, false);
            }
            else if (member == "SelectSources") {
                // Keeps the types that were both asked for and offered; without the option it
                // falls back to 1. When 3 are offered, asking for 2 leaves 2, while asking for 4
                // leaves 0, which is answered below with code 2.
                uint32_t types = number(&it, "types"), usable = types ? types & options.sourceTypes : 1;
                {
                    std::lock_guard lk(mu);
                    tokensReceived.push_back(token(&it, "restore_token"));
                    typesReceived.push_back(types);
                    // Isolates the lowest set bit: 3 gives 1, 2 gives 2, and 0 stays 0.
                    chosenType = usable & -usable;  // the chooser offers these; say it picked the first
                }
                respond(request, usable ? options.selectSources : 2, {}, false);
            }
            else if (options.answerStart)
                respond(request, options.start, {}, options.start == 0);
            return;
        }
        // With no socket configured the call falls through to the last reply, which has no
        // descriptor.
        if (member == "OpenPipeWireRemote" && !options.pipewireSocket.empty()) {
            // A plain connection to the server, as the portal hands out (without its access limits).
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // addr is zeroed and the last byte is never written, so sun_path stays terminated.
            std::strncpy(addr.sun_path, options.pipewireSocket.c_str(), sizeof addr.sun_path - 1);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                reply(msg, [&](DBusMessageIter* out) { dbus_message_iter_append_basic(out, DBUS_TYPE_UNIX_FD, &fd); });
            else
                reply(msg, {});
            // libdbus duplicates the descriptor when it is appended, so this copy is closed
            // whether or not it was sent.
            if (fd >= 0) ::close(fd);
            return;
        }
        reply(msg, {});  // Close and anything else
    }

    // Called from run(), so that signals leave from the thread that serves the connection. The
    // session is kept, and a later request emits Closed again.
    void emitClosed() {
        std::string path;
        {
            std::lock_guard lk(mu);
            path = session;
        }
        // An empty string is not a valid object path, so no signal can be built before a session
        // exists.
        if (path.empty()) return;
        DBusMessage* sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Session", "Closed");
        DBusMessageIter it, dict;
        dbus_message_iter_init_append(sig, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        dbus_message_iter_close_container(&it, &dict);
        dbus_connection_send(conn, sig, nullptr);
        dbus_message_unref(sig);
    }

    // Each read waits at most 50 ms, which bounds how long an idle service takes to notice
    // stopping or closeRequested. The loop also ends when the connection is lost.
    void run() {
        while (!stopping && dbus_connection_read_write(conn, 50)) {
            // Empties the queue before the next wait, since messages already read in do not make
            // the socket readable again. Popping hands over a reference, released after each
            // message.
            while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
                if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(msg);
                dbus_message_unref(msg);
            }
            // exchange reads and clears in one step, so a request arriving at the same moment is
            // kept for the next turn.
            if (closeRequested.exchange(false)) emitClosed();
            dbus_connection_flush(conn);
        }
    }
};

FakeScreenCastPortal::FakeScreenCastPortal(const std::string& busAddress, Options options)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->conn = connectOwning(busAddress, "org.freedesktop.portal.Desktop");
    // The thread holds a plain pointer to Impl; that works because the destructor joins it before
    // impl_ is released. Options and connection must be in place before this line.
    impl_->thread = std::thread([im = impl_.get()] { im->run(); });
}

// The thread uses the connection until it is joined, so closing comes after the join.
FakeScreenCastPortal::~FakeScreenCastPortal() {
    impl_->stopping = true;
    impl_->thread.join();
    dbus_connection_close(impl_->conn);
    dbus_connection_unref(impl_->conn);
}

// Returns a copy made under the lock, so the caller can go through it while the service keeps
// appending.
std::vector<std::string> FakeScreenCastPortal::restoreTokensReceived() const {
    std::lock_guard lk(impl_->mu);
    return impl_->tokensReceived;
}

// A 0 in the list means the request named no types.
std::vector<uint32_t> FakeScreenCastPortal::sourceTypesAsked() const {
    std::lock_guard lk(impl_->mu);
    return impl_->typesReceived;
}

// True means the signal was requested, not that it has been sent; a test still has to wait for its
// effect.
bool FakeScreenCastPortal::closeSession() {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->session.empty()) return false;
    }
    impl_->closeRequested = true;  // sent from the service's own thread
    return true;
}

std::vector<std::string> FakeScreenCastPortal::calls() const {
    std::lock_guard lk(impl_->mu);
    return impl_->calls;
}

// ---- SharedScreen

::testing::AssertionResult SharedScreen::start(int width, int height, uint32_t leftRgb, uint32_t rightRgb,
                                               FakeScreenCastPortal::Options o, int fps, bool moving) {
    // A skipped desktop is not ok() either and would fail here with an empty reason, so tests look
    // at skipped() first.
    if (!desktop.ok()) return ::testing::AssertionFailure() << desktop.failure();
    source = std::make_unique<PipeWireSource>(width, height, leftRgb, rightRgb, fps, moving);
    uint32_t node = source->nodeId();
    if (node == 0) return ::testing::AssertionFailure() << "the test picture has no node\n" << desktop.logs();
    // Node and socket given by the caller are overwritten, as they must match the picture just
    // started.
    o.nodeId = node;
    o.pipewireSocket = desktop.pipewireSocket().string();
    // If either side is missing both are replaced by the picture's size; a complete size is kept,
    // even one that differs from the picture.
    if (o.width <= 0 || o.height <= 0) o.width = width, o.height = height;
    // Created last because the portal copies its options on construction and would not see a node
    // id set later.
    portal = std::make_unique<FakeScreenCastPortal>(desktop.busAddress(), o);
    return ::testing::AssertionSuccess();
}

}  // namespace mira::test
