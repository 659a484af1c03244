/*
 * Plays the panel's side of the tray protocols over its own bus connection. Each request is built
 * as a D-Bus message and sent through exchange(), which blocks for the reply and puts the reason
 * in error_ on failure; success does not clear error_, so it means something only after a false
 * result. Menu calls first read the item's Menu property to learn the object path, then talk to
 * com.canonical.dbusmenu there. Iterators and pointers taken from a reply are valid only while
 * that reply is held.
 */
#include "Kit/TrayHost.h"

#include <dbus/dbus.h>

#include <ctime>
#include <stdexcept>

namespace mira::test {

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
// A program under load may take a while to answer; none of these should take long otherwise.
constexpr int replyTimeoutMs = 15000;

// Owns one reference and drops it at the end of the scope; null, the result of a failed exchange,
// is allowed.
struct Message {
    DBusMessage* m = nullptr;
    explicit Message(DBusMessage* msg) : m(msg) {}
    ~Message() {
        if (m) dbus_message_unref(m);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

// The menu-entry properties the tests look at.
void readProperty(DBusMessageIter* variant, TrayHost::MenuItem& item, const std::string& key) {
    // Keys and types not handled here leave the item as it was, so an entry that omits "enabled"
    // or "visible" keeps the default true.
    int type = dbus_message_iter_get_arg_type(variant);
    if (type == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(variant, &s);
        if (key == "label") item.label = s ? s : "";
        if (key == "type") item.type = s ? s : "";
    } else if (type == DBUS_TYPE_BOOLEAN) {
        // libdbus writes a 32-bit dbus_bool_t here, more than a C++ bool can hold.
        dbus_bool_t b = 0;
        dbus_message_iter_get_basic(variant, &b);
        if (key == "enabled") item.enabled = b;
        if (key == "visible") item.visible = b;
    }
}

// One (ia{sv}av) layout node: its id and properties (its children are not read).
bool readNode(DBusMessageIter* node, TrayHost::MenuItem& item, DBusMessageIter* children) {
    // Each field's type is checked before it is read. A false result can leave item partly filled.
    if (dbus_message_iter_get_arg_type(node) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter field;
    dbus_message_iter_recurse(node, &field);
    if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INT32) return false;
    dbus_int32_t id = 0;
    dbus_message_iter_get_basic(&field, &id);
    item.id = id;
    if (!dbus_message_iter_next(&field) || dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_ARRAY) return false;
    DBusMessageIter props;
    dbus_message_iter_recurse(&field, &props);
    while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&props, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        readProperty(&value, item, key ? key : "");
        dbus_message_iter_next(&props);
    }
    if (!dbus_message_iter_next(&field) || dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_ARRAY) return false;
    // Only places the iterator on the child array; the caller walks it while the reply is still
    // alive.
    if (children) dbus_message_iter_recurse(&field, children);
    return true;
}

}  // namespace

TrayHost::TrayHost(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    // A private connection is not shared within the process, so its owner must close it as well as
    // drop the reference, here on failure and in the destructor.
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    if (!conn_ || !dbus_bus_register(conn_, &err)) {
        // Copied before dbus_error_free releases the text.
        std::string why = err.message ? err.message : "cannot connect to " + address;
        dbus_error_free(&err);
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
        throw std::runtime_error(why);
    }
    // With this off, losing the bus does not make libdbus exit the test process.
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
}

TrayHost::~TrayHost() {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
}

namespace {

// Sends `call` and waits for its reply; null (and `error` set) on an error or a time-out.
DBusMessage* exchange(DBusConnection* conn, DBusMessage* call, std::string& error) {
    DBusError err;
    dbus_error_init(&err);
    // An error reply also comes back as null with err filled in, so a non-null result is a real
    // answer. The caller owns it, and still owns call.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, replyTimeoutMs, &err);
    if (!reply) {
        error = std::string(err.name ? err.name : "") + ": " + (err.message ? err.message : "no reply");
        dbus_error_free(&err);
    }
    return reply;
}

}  // namespace

bool TrayHost::activate(const std::string& item, int x, int y) {
    Message call(dbus_message_new_method_call(item.c_str(), itemPath, itemInterface, "Activate"));
    dbus_int32_t ax = x, ay = y;
    dbus_message_append_args(call.m, DBUS_TYPE_INT32, &ax, DBUS_TYPE_INT32, &ay, DBUS_TYPE_INVALID);
    Message reply(exchange(conn_, call.m, error_));
    return reply.m != nullptr;
}

DBusMessage* TrayHost::property(const std::string& item, const char* name) {
    Message call(dbus_message_new_method_call(item.c_str(), itemPath, DBUS_INTERFACE_PROPERTIES, "Get"));
    const char* interface = itemInterface;
    dbus_message_append_args(call.m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = exchange(conn_, call.m, error_);
    DBusMessageIter it;
    // Checking for the variant here lets menuPath and icon open the reply and step into it without
    // testing again. They take over the returned reference.
    if (reply && (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)) {
        error_ = std::string("the property ") + name + " is no variant";
        dbus_message_unref(reply);
        return nullptr;
    }
    return reply;
}

bool TrayHost::menuPath(const std::string& item, std::string& path) {
    Message reply(property(item, "Menu"));
    if (!reply.m) return false;
    DBusMessageIter it, value;
    dbus_message_iter_init(reply.m, &it);
    dbus_message_iter_recurse(&it, &value);
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_OBJECT_PATH) {
        error_ = "the Menu property is no object path";
        return false;
    }
    const char* p = nullptr;
    dbus_message_iter_get_basic(&value, &p);
    // The text belongs to the reply, which is released on return, so it is copied.
    path = p ? p : "";
    return !path.empty();
}

bool TrayHost::icon(const std::string& item, std::string& out) {
    out.clear();
    Message reply(property(item, "IconPixmap"));
    if (!reply.m) return false;
    DBusMessageIter it, value, pixmaps;
    dbus_message_iter_init(reply.m, &it);
    dbus_message_iter_recurse(&it, &value);
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY) {
        error_ = "the IconPixmap property is no array";
        return false;
    }
    // a(iiay): width, height and the pixels of each size
    dbus_message_iter_recurse(&value, &pixmaps);
    while (dbus_message_iter_get_arg_type(&pixmaps) == DBUS_TYPE_STRUCT) {
        DBusMessageIter field, bytes;
        dbus_message_iter_recurse(&pixmaps, &field);
        // Both counters advance together, so the loop ends on the third field, the pixels. A 2 by
        // 1 pixmap becomes "2x1:" followed by its 8 bytes, and further sizes are appended directly
        // after. The result is binary and may hold zero bytes.
        for (int n = 0; n < 2; ++n, dbus_message_iter_next(&field)) {
            dbus_int32_t side = 0;
            dbus_message_iter_get_basic(&field, &side);
            out += std::to_string(side) + (n ? ":" : "x");
        }
        dbus_message_iter_recurse(&field, &bytes);
        const char* data = nullptr;
        int length = 0;
        dbus_message_iter_get_fixed_array(&bytes, &data, &length);
        if (data) out.append(data, static_cast<size_t>(length));
        dbus_message_iter_next(&pixmaps);
    }
    return !out.empty();
}

bool TrayHost::menu(const std::string& item, std::vector<MenuItem>& out) {
    out.clear();
    std::string path;
    if (!menuPath(item, path)) return false;
    // A tray host says the menu is about to open before reading it; the item may fill it then.
    {
        // Sent for entry 0, the root. The answer's content is not used, but an error or time-out
        // ends the read.
        Message call(dbus_message_new_method_call(item.c_str(), path.c_str(), menuInterface, "AboutToShow"));
        dbus_int32_t root = 0;
        dbus_message_append_args(call.m, DBUS_TYPE_INT32, &root, DBUS_TYPE_INVALID);
        Message reply(exchange(conn_, call.m, error_));
        if (!reply.m) return false;
    }
    Message call(dbus_message_new_method_call(item.c_str(), path.c_str(), menuInterface, "GetLayout"));
    // Parent 0 with depth -1 asks for the whole tree below the root, and the empty name list that
    // follows asks for every property.
    dbus_int32_t parent = 0, depth = -1;
    DBusMessageIter args, names;
    dbus_message_iter_init_append(call.m, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &parent);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &depth);
    // The empty array must still be written, or the call would lack its third argument.
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &names);
    dbus_message_iter_close_container(&args, &names);
    Message reply(exchange(conn_, call.m, error_));
    if (!reply.m) return false;
    // (u revision, (ia{sv}av) root)
    DBusMessageIter it, children;
    MenuItem root;
    // The first step skips the revision. The order matters: children is set only when readNode
    // succeeds, and the loop below depends on it.
    if (!dbus_message_iter_init(reply.m, &it) || !dbus_message_iter_next(&it) || !readNode(&it, root, &children)) {
        error_ = "GetLayout's reply is not a menu layout";
        return false;
    }
    while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
        DBusMessageIter node;
        dbus_message_iter_recurse(&children, &node);
        MenuItem entry;
        // Passing null leaves submenus unread. On a failure here, out keeps the entries read so
        // far.
        if (!readNode(&node, entry, nullptr)) {
            error_ = "a menu entry is not a layout node";
            return false;
        }
        out.push_back(entry);
        dbus_message_iter_next(&children);
    }
    return true;
}

bool TrayHost::click(const std::string& item, int id) {
    std::string path;
    if (!menuPath(item, path)) return false;
    Message call(dbus_message_new_method_call(item.c_str(), path.c_str(), menuInterface, "Event"));
    dbus_int32_t entry = id;
    const char* event = "clicked";
    dbus_uint32_t stamp = static_cast<dbus_uint32_t>(std::time(nullptr));
    DBusMessageIter args, data;
    dbus_message_iter_init_append(call.m, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &entry);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &event);
    // The event's data argument must be a variant, so a 0 fills it. The container has to be closed
    // before the time stamp can be appended.
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "i", &data);
    dbus_int32_t none = 0;
    dbus_message_iter_append_basic(&data, DBUS_TYPE_INT32, &none);
    dbus_message_iter_close_container(&args, &data);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &stamp);
    // The reply shows that the item answered the event, not that the entry's action has finished.
    Message reply(exchange(conn_, call.m, error_));
    return reply.m != nullptr;
}

}  // namespace mira::test
