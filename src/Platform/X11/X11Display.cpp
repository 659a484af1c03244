/*
 * Talks to one X server over a single XCB connection and turns its replies into plain structs.
 * open() connects, picks the screen, and records the root window and whether RandR 1.5 is there;
 * the other calls work from that shared state. Queries send a request and block for its reply, and
 * a failed reply becomes an empty or fallback value instead of an error. Requests that change the
 * server wait for its verdict and return it as a bool. The last screen size set here is
 * remembered, because later size queries depend on it.
 */
#include "Platform/X11/X11Display.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/X11/X11Internal.h"

namespace mira {

namespace {
// For example, 1920 px gives 508 mm.
int mmFor(int px) { return int(std::lround(px * 25.4 / 96.0)); }  // 96 dpi when nothing better is known

// Blocks until the server has accepted or refused the request. The cookie must come from a checked
// request, since errors of unchecked ones go to the event queue instead. The error is allocated by
// libxcb and has to be freed here.
bool checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* e = xcb_request_check(c, cookie);
    if (!e) return true;
    std::free(e);
    return false;
}
}  // namespace

// Right and bottom edges are exclusive, so rectangles that only touch give an empty result, never
// a negative size. {0,0,100,100} with {60,50,100,100} gives {60,50,40,50}.
X11Rect X11Rect::intersection(const X11Rect& o) const {
    int l = std::max(x, o.x), t = std::max(y, o.y);
    int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    if (r <= l || b <= t) return {};
    return {l, t, r - l, b - t};
}

// With onlyIfExists an unknown name gives XCB_ATOM_NONE instead of a new atom on the server.
// property() accepts that value and returns an empty string, so callers need not test for it.
xcb_atom_t X11Display::Impl::atom(const char* name, bool onlyIfExists) {
    Reply r(xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::string X11Display::Impl::atomName(xcb_atom_t a) {
    Reply r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.p), size_t(xcb_get_atom_name_name_length(r.p)));
}

std::string X11Display::Impl::property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return {};
    // The length counts 32-bit units, so at most 64 KiB are read. Format 0 in the reply means the
    // window has no such property; a property of another type comes back with no value bytes.
    Reply r(xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 16384), nullptr));
    if (!r || r->format == 0) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.p)), size_t(xcb_get_property_value_length(r.p)));
}

std::shared_ptr<X11Display> X11Display::open(const std::string& name) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
    // A failed xcb_connect still returns a connection object, which has to be released with
    // xcb_disconnect.
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    const char* env = std::getenv("DISPLAY");
    // Kept so that a second connection, such as the change watch's, can be opened to the same
    // server.
    impl->name = !name.empty() ? name : env ? env : "";
    impl->c = c;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The screen number comes from the display name: ":0.1" takes one step along the list. Running
    // off its end fails the open.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    // Points into setup data owned by the connection, so it is valid only until the disconnect,
    // and its sizes stay those of connect time.
    impl->screen = it.data;
    impl->root = it.data->root;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext && ext->present) {
        Reply v(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        impl->randr15 = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    return std::shared_ptr<X11Display>(new X11Display(std::move(impl)));
}

X11Display::X11Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Display::~X11Display() {
    if (impl_->c) xcb_disconnect(impl_->c);
}

bool X11Display::accessGranted() {
    auto d = open();
    if (!d) return false;
    auto& i = *d->impl_;
    // Reading one pixel of the root window is the test: a refused read yields no reply. The
    // connection is a temporary one, closed on return.
    Reply r(xcb_get_image_reply(i.c, xcb_get_image(i.c, XCB_IMAGE_FORMAT_Z_PIXMAP, i.root, 0, 0, 1, 1, ~0u), nullptr));
    return bool(r);
}

std::vector<X11Monitor> X11Display::monitors() {
    std::vector<X11Monitor> out;
    auto& i = *impl_;
    if (!i.randr15) return out;
    // The 1 asks for active monitors only.
    Reply r(xcb_randr_get_monitors_reply(i.c, xcb_randr_get_monitors(i.c, i.root, 1), nullptr));
    if (!r) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        X11Monitor mon;
        mon.id = m->name;
        mon.name = i.atomName(m->name);
        mon.bounds = {m->x, m->y, m->width, m->height};
        mon.mmWidth = int(m->width_in_millimeters);
        mon.mmHeight = int(m->height_in_millimeters);
        mon.primary = m->primary;
        mon.automatic = m->automatic;
        out.push_back(std::move(mon));
    }
    return out;
}

std::optional<X11Monitor> X11Display::monitor(uint32_t id) {
    for (auto& m : monitors())
        if (m.id == id) return m;
    return std::nullopt;
}

uint32_t X11Display::mainDisplayID() {
    auto list = monitors();
    for (auto& m : list)
        if (m.primary) return m.id;
    return list.empty() ? 0 : list.front().id;
}

std::optional<X11Rect> X11Display::windowFrame(uint32_t id) {
    auto& i = *impl_;
    // Both requests go out before either reply is awaited, which saves a round trip. The
    // geometry's own position is relative to the parent, often a window manager's frame, so the
    // root position comes from translating the window's origin.
    auto gc = xcb_get_geometry(i.c, id);
    auto tc = xcb_translate_coordinates(i.c, id, i.root, 0, 0);
    Reply g(xcb_get_geometry_reply(i.c, gc, nullptr));
    Reply t(xcb_translate_coordinates_reply(i.c, tc, nullptr));
    if (!g || !t) return std::nullopt;
    return X11Rect{t->dst_x, t->dst_y, g->width, g->height};
}

std::vector<X11Window> X11Display::windows() {
    auto& i = *impl_;
    std::vector<xcb_window_t> ids;
    std::string list = i.property(i.root, i.atom("_NET_CLIENT_LIST_STACKING", true), XCB_ATOM_WINDOW);
    if (list.empty()) list = i.property(i.root, i.atom("_NET_CLIENT_LIST", true), XCB_ATOM_WINDOW);
    if (!list.empty()) {
        // Window ids are packed as 4 bytes each: a 12-byte property holds three.
        ids.resize(list.size() / 4);
        std::memcpy(ids.data(), list.data(), ids.size() * 4);
    } else {
        // No window manager: the top-level windows, bottom to top.
        Reply tree(xcb_query_tree_reply(i.c, xcb_query_tree(i.c, i.root), nullptr));
        if (tree) {
            auto* kids = xcb_query_tree_children(tree.p);
            ids.assign(kids, kids + xcb_query_tree_children_length(tree.p));
        }
    }
    xcb_atom_t netName = i.atom("_NET_WM_NAME", true), utf8 = i.atom("UTF8_STRING", true);
    xcb_atom_t pidAtom = i.atom("_NET_WM_PID", true), typeAtom = i.atom("_NET_WM_WINDOW_TYPE", true);
    xcb_atom_t notification = i.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION", true);
    xcb_atom_t desktop = i.atom("_NET_WM_WINDOW_TYPE_DESKTOP", true), dock = i.atom("_NET_WM_WINDOW_TYPE_DOCK", true);
    std::vector<X11Window> out;
    for (xcb_window_t id : ids) {
        Reply attr(xcb_get_window_attributes_reply(i.c, xcb_get_window_attributes(i.c, id), nullptr));
        if (!attr) continue;  // gone meanwhile
        // An empty list means the ids came from the window tree, which also holds unmapped and
        // input-only windows. Windows from a window manager's list are kept even when unmapped,
        // with viewable telling them apart.
        if (list.empty() && (attr->map_state != XCB_MAP_STATE_VIEWABLE || attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY))
            continue;
        auto frame = windowFrame(id);
        if (!frame) continue;
        X11Window w;
        w.id = id;
        w.frame = *frame;
        w.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
        w.title = i.property(id, netName, utf8);
        if (w.title.empty()) w.title = i.property(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        std::string cls = i.property(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        // WM_CLASS is "instance\0Class\0": the class names the application.
        auto nul = cls.find('\0');
        // "xterm\0XTerm\0" gives the instance "xterm" and the class "XTerm". Without a NUL the
        // whole text is the instance and the class stays empty.
        std::string instance = cls.substr(0, nul);
        std::string klass = nul == std::string::npos ? "" : cls.substr(nul + 1);
        if (auto e = klass.find('\0'); e != std::string::npos) klass.resize(e);
        w.appName = !klass.empty() ? klass : instance;
        std::string pid = i.property(id, pidAtom, XCB_ATOM_CARDINAL);
        if (pid.size() >= 4) std::memcpy(&w.pid, pid.data(), 4);
        std::string types = i.property(id, typeAtom, XCB_ATOM_ATOM);
        for (size_t k = 0; k + 4 <= types.size(); k += 4) {
            xcb_atom_t a;
            std::memcpy(&a, types.data() + k, 4);
            // Type atoms the server does not know were looked up as XCB_ATOM_NONE, so a zero entry
            // would otherwise match them.
            if (a == XCB_ATOM_NONE) continue;
            if (a == notification) w.notification = true;
            if (a == desktop || a == dock) w.desktopOrDock = true;
        }
        out.push_back(std::move(w));
    }
    return out;
}

X11ScreenSize X11Display::screenSize() {
    auto& i = *impl_;
    Reply g(xcb_get_geometry_reply(i.c, xcb_get_geometry(i.c, i.root), nullptr));
    if (!g) return {};
    X11ScreenSize s{g->width, g->height, i.screen->width_in_millimeters, i.screen->height_in_millimeters};
    // The pixel size is live, but the millimetres are from connect time. A size set here gets the
    // millimetres sent with it; one changed by someone else gets them computed, so 2560x1440
    // becomes 677x381 mm.
    if (s.width == i.lastSet.width && s.height == i.lastSet.height)
        s.mmWidth = i.lastSet.mmWidth, s.mmHeight = i.lastSet.mmHeight;
    else if (s.width != i.screen->width_in_pixels || s.height != i.screen->height_in_pixels)
        s.mmWidth = mmFor(s.width), s.mmHeight = mmFor(s.height);
    return s;
}

X11ScreenSize X11Display::maxScreenSize() {
    auto& i = *impl_;
    Reply r(xcb_randr_get_screen_size_range_reply(i.c, xcb_randr_get_screen_size_range(i.c, i.root), nullptr));
    if (!r) return screenSize();
    return {r->max_width, r->max_height, mmFor(r->max_width), mmFor(r->max_height)};
}

bool X11Display::setScreenSize(const X11ScreenSize& s) {
    auto& i = *impl_;
    bool ok = checked(i.c, xcb_randr_set_screen_size_checked(i.c, i.root, uint16_t(s.width), uint16_t(s.height),
                                                             uint32_t(s.mmWidth), uint32_t(s.mmHeight)));
    // Stored only on success, so screenSize() never pairs millimetres from a refused request with
    // the current size.
    if (ok) i.lastSet = s;
    return ok;
}

bool X11Display::addMonitor(const std::string& name, const X11Rect& b, int mmWidth, int mmHeight) {
    auto& i = *impl_;
    if (!i.randr15) return false;
    xcb_randr_monitor_info_t info{};
    // Creates the atom when the name is new; monitors() later reports it as the monitor's id.
    info.name = i.atom(name.c_str());
    info.primary = 0;
    info.automatic = 0;
    info.nOutput = 0;
    info.x = int16_t(b.x);
    info.y = int16_t(b.y);
    info.width = uint16_t(b.width);
    info.height = uint16_t(b.height);
    info.width_in_millimeters = uint32_t(mmWidth);
    info.height_in_millimeters = uint32_t(mmHeight);
    // libxcb's own SetMonitor miscounts the request length of a monitor without outputs, so the
    // request is put together here: the header, then the monitor description.
    xcb_randr_set_monitor_request_t head{};
    head.window = i.root;
    // xcb_send_request may use the two entries in front of the pointer it is given, so the first
    // two are left free for it. libxcb also fills in the header's opcodes and length.
    struct iovec parts[4];
    parts[2].iov_base = &head;
    parts[2].iov_len = sizeof head;
    parts[3].iov_base = &info;
    parts[3].iov_len = sizeof info;
    static const xcb_protocol_request_t request = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    unsigned seq = xcb_send_request(i.c, XCB_REQUEST_CHECKED, parts + 2, &request);
    return checked(i.c, xcb_void_cookie_t{seq});
}

bool X11Display::deleteMonitor(const std::string& name) {
    auto& i = *impl_;
    if (!i.randr15) return false;
    // A name without an atom cannot belong to a monitor, so nothing is sent.
    xcb_atom_t a = i.atom(name.c_str(), true);
    if (a == XCB_ATOM_NONE) return false;
    return checked(i.c, xcb_randr_delete_monitor_checked(i.c, i.root, a));
}

}  // namespace mira
