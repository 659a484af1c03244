#pragma once
// Tells as soon as the X server reports a change to what is captured: damage inside a rectangle
// of the screen (or anywhere in one window), the pointer moving, or the cursor changing shape.
// It has its own connection and thread, so that the capture never waits for the next tick of a
// timer to see a change, and a still screen costs no wake-ups at all.
#include <functional>
#include <memory>
#include <string>

#include "Platform/X11/X11Display.h"

namespace mira {

class X11ChangeWatch {
public:
    struct Impl;
    // picture: damage touched what is watched; pointer: the pointer moved or its shape changed
    // (anywhere: where it is now is for the grabber to look up).
    using Handler = std::function<void(bool picture, bool pointer)>;

    // Watches a rectangle of the root window (root coordinates), or one window when `window` is
    // not 0, on the server `display` is connected to. `onChange` runs on the watch's thread, once
    // for each batch of events that holds a change. nullptr when the server offers no Damage.
    static std::unique_ptr<X11ChangeWatch> start(X11Display& display, uint32_t window, const X11Rect& region,
                                                 Handler onChange);
    // Stops and joins the thread: no call of the handler is running or will run.
    ~X11ChangeWatch();
    X11ChangeWatch(const X11ChangeWatch&) = delete;
    X11ChangeWatch& operator=(const X11ChangeWatch&) = delete;

    // False when the server cannot report pointer motion (no XInput 2): the caller must look for it.
    bool watchesPointer() const;
    // Moves the watched rectangle (a monitor that moved or changed size).
    void setRegion(const X11Rect& region);

private:
    explicit X11ChangeWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
