#pragma once
// The X11 display server on XCB: monitors (RandR 1.5), the window manager's client windows,
// the screen size, and user-defined monitors for the virtual display. XCB rather than Xlib,
// because Xlib's default error handler ends the process when a captured window goes away.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mira {

struct X11Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    bool intersects(const X11Rect& o) const {
        return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
    }
    X11Rect intersection(const X11Rect& o) const;
    bool operator==(const X11Rect&) const = default;
};

struct X11Monitor {
    uint32_t id = 0;      // the monitor's name atom: stable for its name while the server runs
    std::string name;
    X11Rect bounds;
    int mmWidth = 0, mmHeight = 0;
    bool primary = false;
    bool automatic = false;  // made by the server from an output, not by a client
    bool operator==(const X11Monitor&) const = default;
};

struct X11Window {
    uint32_t id = 0;
    std::string title;      // _NET_WM_NAME, else WM_NAME
    std::string appName;    // WM_CLASS class part, else its instance part
    int pid = 0;            // _NET_WM_PID, 0 when unknown
    X11Rect frame;          // root coordinates
    bool viewable = false;
    bool notification = false;  // a notification pop-up (_NET_WM_WINDOW_TYPE_NOTIFICATION)
    bool desktopOrDock = false;  // the desktop's background or a panel (_NET_WM_WINDOW_TYPE_DESKTOP, _DOCK)
};

struct X11ScreenSize {
    int width = 0, height = 0, mmWidth = 0, mmHeight = 0;
    bool operator==(const X11ScreenSize&) const = default;
};

class X11Display {
public:
    struct Impl;

    // Connects to `name`, or to $DISPLAY when empty. nullptr when no server answers.
    static std::shared_ptr<X11Display> open(const std::string& name = {});
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // Screen-capture access: the display server can be opened and its screen read.
    static bool accessGranted();

    // Monitors in the server's order (the primary first). Empty when RandR 1.5 is missing.
    std::vector<X11Monitor> monitors();
    std::optional<X11Monitor> monitor(uint32_t id);
    // The primary monitor, else the first one; 0 when there is none.
    uint32_t mainDisplayID();

    // The window manager's client list (_NET_CLIENT_LIST), or the mapped top-level windows
    // when no window manager publishes one, bottom to top.
    std::vector<X11Window> windows();
    // The window's rectangle in root coordinates; nullopt when the window no longer exists.
    std::optional<X11Rect> windowFrame(uint32_t id);

    X11ScreenSize screenSize();
    // Largest screen the server allows.
    X11ScreenSize maxScreenSize();
    bool setScreenSize(const X11ScreenSize& size);
    // A user-defined monitor without outputs (replaces one of the same name).
    bool addMonitor(const std::string& name, const X11Rect& bounds, int mmWidth, int mmHeight);
    bool deleteMonitor(const std::string& name);

    Impl& impl() { return *impl_; }

private:
    explicit X11Display(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
