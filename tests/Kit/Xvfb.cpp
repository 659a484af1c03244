/*
 * Runs a private X server and draws on it as an ordinary xcb client, giving tests a screen with
 * known colours and windows. The constructor reads the display number from the server's log, then
 * retries until a connection is accepted. That one connection serves all drawing and window calls,
 * which end in a round trip so that the server has handled them on return. After a failed start
 * display_ is empty and conn_ is null, and the drawing and window calls must not be used. Screen
 * layout and pointer motion go through external programs.
 */
#include "Kit/Xvfb.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace mira::test {

struct Xvfb::Conn {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    ~Conn() {
        if (c) xcb_disconnect(c);
    }
    // The 0 asks the server to create the atom if it does not exist yet. Replies are allocated
    // with malloc, so they are released with free; a failed request gives XCB_ATOM_NONE.
    xcb_atom_t atom(const char* name) {
        auto r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    // The colour is used directly as the pixel value, which suits the 24-bit screen asked for at
    // start. Coordinates are narrowed to the protocol's 16 bits.
    void fill(xcb_drawable_t d, int x, int y, int w, int h, uint32_t rgb) {
        xcb_gcontext_t gc = xcb_generate_id(c);
        uint32_t values[] = {rgb};
        xcb_create_gc(c, gc, d, XCB_GC_FOREGROUND, values);
        xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
        xcb_poly_fill_rectangle(c, d, gc, 1, &r);
        xcb_free_gc(c, gc);
        sync();
    }
    // A server handles one client's requests in order, so the answer to this cheap query shows
    // that all earlier ones have been processed.
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

Xvfb::Xvfb(int width, int height, bool exportDisplay) {
    dir_ = std::make_unique<TempDir>("mira-xvfb-");
    auto log = dir_->path() / "xvfb.log";
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd: the server takes a free display number and writes it to its standard output.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "+extension", "RANDR",
                                 "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, log);
    // One deadline covers both loops: time spent waiting for the number is taken from the time
    // left for connecting.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string number;
    // Also stops when the server exits, instead of waiting out the 30 seconds.
    while (number.empty() && std::chrono::steady_clock::now() < until && server_->running()) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
        if (number.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (number.empty()) return;
    std::string name = ":" + number;
    // Wait until it accepts clients.
    while (std::chrono::steady_clock::now() < until) {
        xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
        if (c && !xcb_connection_has_error(c)) {
            conn_ = std::make_unique<Conn>();
            conn_->c = c;
            // Points into data owned by the connection, so it is valid only as long as the
            // connection is open.
            conn_->screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            break;
        }
        // xcb_connect returns an object even on failure, and it has to be released before the next
        // try.
        if (c) xcb_disconnect(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!conn_) return;
    display_ = name;
    if (exportDisplay) env_.set("DISPLAY", display_);
}

// The client disconnects before its server is stopped.
Xvfb::~Xvfb() {
    conn_.reset();
    server_.reset();
}

void Xvfb::fillRoot(int x, int y, int w, int h, uint32_t rgb) { conn_->fill(conn_->screen->root, x, y, w, h, rgb); }

uint32_t Xvfb::createWindow(int x, int y, int w, int h, uint32_t rgb, const std::string& title,
                            const std::string& appClass, int pid) {
    auto* c = conn_->c;
    xcb_window_t win = xcb_generate_id(c);
    uint32_t values[] = {rgb};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, conn_->screen->root, int16_t(x), int16_t(y), uint16_t(w),
                      uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(title.size()),
                        title.data());
    // WM_CLASS is two terminated strings, instance then class: "Editor" is stored as
    // "editor\0Editor\0". The terminators also make cls[0] valid for an empty appClass.
    std::string cls = appClass + '\0' + appClass + '\0';
    cls[0] = char(std::tolower(cls[0]));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(cls.size()),
                        cls.data());
    // With pid 0 the window carries no _NET_WM_PID at all.
    if (pid) {
        uint32_t p = uint32_t(pid);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, conn_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &p);
    }
    xcb_map_window(c, win);
    conn_->sync();
    // Comes after mapping, because drawing into an unmapped window is lost.
    conn_->fill(win, 0, 0, w, h, rgb);
    return win;
}

void Xvfb::fillWindow(uint32_t window, int x, int y, int w, int h, uint32_t rgb) { conn_->fill(window, x, y, w, h, rgb); }

void Xvfb::moveWindow(uint32_t window, int x, int y, int w, int h) {
    // The values must follow the order of the mask bits, lowest first: x, y, width, height.
    uint32_t values[] = {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)};
    xcb_configure_window(conn_->c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    conn_->sync();
}

void Xvfb::destroyWindow(uint32_t window) {
    xcb_destroy_window(conn_->c, window);
    conn_->sync();
}

// Replaces the whole list; an empty vector leaves the property present with no entries.
void Xvfb::setClientList(const std::vector<uint32_t>& windows) {
    xcb_change_property(conn_->c, XCB_PROP_MODE_REPLACE, conn_->screen->root, conn_->atom("_NET_CLIENT_LIST"),
                        XCB_ATOM_WINDOW, 32, uint32_t(windows.size()), windows.data());
    conn_->sync();
}

void Xvfb::markNotification(uint32_t window) { setWindowType(window, "_NET_WM_WINDOW_TYPE_NOTIFICATION"); }

void Xvfb::setWindowType(uint32_t window, const std::string& typeName) {
    xcb_atom_t type = conn_->atom(typeName.c_str());
    xcb_change_property(conn_->c, XCB_PROP_MODE_REPLACE, window, conn_->atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, 1, &type);
    conn_->sync();
}

// The exit status is not reported, so callers judge success by the text.
std::string Xvfb::xrandr(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xrandr", "--display", display_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    runProgram(argv, &out, 30);
    return out;
}

// DISPLAY is passed explicitly, so this works whether or not the constructor exported it. For
// (100, 50) the pointer goes to (99, 50) and then one step right.
bool Xvfb::movePointer(int x, int y) {
    // A warp to one step short, then a step through XTest: a warp alone is not a device's motion.
    return runProgram({"xdotool", "mousemove", std::to_string(x - 1), std::to_string(y), "mousemove_relative", "1", "0"},
                      {{"DISPLAY", display_}}, nullptr, 30) == 0;
}

}  // namespace mira::test
