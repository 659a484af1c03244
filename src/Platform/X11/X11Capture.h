#pragma once
// Grabs pixels from the X server: a rectangle of the root window (a monitor) with MIT-SHM, or
// one window through Composite (so it is captured even when covered), falling back to plain
// GetImage. Reports whether anything changed since the last grab (Damage, and the cursor
// through XFixes) and draws the cursor into the picture.
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/X11/X11Display.h"

namespace mira {

// 32-bit BGRX pixels, valid until the next grab.
struct X11Image {
    uint8_t* data = nullptr;
    int width = 0, height = 0, stride = 0;
};

class X11Grabber {
public:
    struct Impl;
    enum class Result { ok, gone, failed };

    // A rectangle of the screen (root coordinates).
    static std::unique_ptr<X11Grabber> forRegion(std::shared_ptr<X11Display> display, const X11Rect& region,
                                                 bool useShm = true);
    // One window, independent of what covers it.
    static std::unique_ptr<X11Grabber> forWindow(std::shared_ptr<X11Display> display, uint32_t window,
                                                 bool useShm = true);
    ~X11Grabber();

    // Moves the grabbed rectangle (a monitor that moved or changed size).
    void setRegion(const X11Rect& region);
    // The rectangle grabbed (root coordinates; for a window its current frame).
    X11Rect region() const;

    // True when the picture or the cursor changed since the last call (the first call is true).
    bool changed();
    // gone: the window no longer exists (or for a region, nothing to grab any more).
    Result grab(X11Image& image);
    // Fills rectangles (root coordinates) of the last grab with black.
    void blank(const std::vector<X11Rect>& rects, X11Image& image);
    // Blends the cursor into the last grab when it is over it.
    void drawCursor(X11Image& image);

    bool usingShm() const;

private:
    explicit X11Grabber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
