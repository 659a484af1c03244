#pragma once
// What to capture: a whole display (an X monitor) or one application window.
#include <cstdint>

namespace mira {

struct CaptureTarget {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    uint32_t id = 0;  // display id (monitor) or window id

    // On Wayland: the display id of a screen the desktop adds for the cast through its portal.
    static constexpr uint32_t kPortalVirtualDisplay = 0xFFFFFFFE;

    static CaptureTarget display(uint32_t id) { return {Kind::display, id}; }
    static CaptureTarget window(uint32_t id) { return {Kind::window, id}; }
    // The main display (the primary monitor), or display 0 when no display server answers.
    static CaptureTarget mainDisplay();

    bool isDisplay() const { return kind == Kind::display; }
    bool isWindow() const { return kind == Kind::window; }

    // Width / height of the display or window; 16/9 when it cannot be read or is empty.
    double aspect() const;

    bool operator==(const CaptureTarget&) const = default;
};

}  // namespace mira
