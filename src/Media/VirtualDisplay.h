#pragma once
// The TV as a second screen: a new monitor that extends the desktop to the right of the main
// display. It exists exactly as long as this object; releasing it removes the monitor and puts
// back the screen size and layout that were there before.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/X11/X11Display.h"

namespace mira {

class VirtualDisplay {
public:
    // nullptr when the display cannot be created (no display server, no RandR 1.5, the
    // screen cannot grow). A stale monitor of the same name (a crashed run) is removed first.
    // On Wayland the desktop adds the screen itself when the cast starts, where its portal
    // offers virtual monitors; elsewhere there it is nullptr.
    static std::shared_ptr<VirtualDisplay> make(int width, int height, double refreshRate, const std::string& name);

    // What to tell the person when make() gave nothing.
    static std::string unavailableText();
    static constexpr const char* kCannotCreate = "Couldn't create the second screen on this computer.";
    static constexpr const char* kDesktopCannotAdd = "This desktop cannot add a screen.";
    ~VirtualDisplay();

    // The id to capture it by (CaptureTarget::display).
    uint32_t displayID() const { return id_; }

    // Removes a monitor of that name left behind by an earlier run that did not end cleanly,
    // and shrinks the screen back to the remaining monitors. True when one was removed.
    static bool removeStale(const std::string& name = "Miravellon TV");

private:
    VirtualDisplay() = default;
    std::shared_ptr<X11Display> x_;
    std::string name_;
    uint32_t id_ = 0;
    int oldWidth_ = 0, oldHeight_ = 0, oldMmWidth_ = 0, oldMmHeight_ = 0;
    bool resized_ = false;
};

// Where a new monitor of that size goes: right of the primary (else the first) monitor, tops
// aligned, or right of everything when another monitor already sits there.
X11Rect virtualDisplayPlacement(const std::vector<X11Monitor>& monitors, int width, int height);

}  // namespace mira
