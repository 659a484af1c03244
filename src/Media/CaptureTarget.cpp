/*
 * Asks the X display for the main monitor and for a target's size at each call, storing neither.
 */
#include "Media/CaptureTarget.h"

#include "Platform/X11/X11Display.h"

namespace mira {

namespace {
constexpr double kDefaultAspect = 16.0 / 9.0;
}

CaptureTarget CaptureTarget::mainDisplay() {
    auto x = X11Display::open();
    return display(x ? x->mainDisplayID() : 0);
}

double CaptureTarget::aspect() const {
    auto x = X11Display::open();
    if (!x) return kDefaultAspect;
    std::optional<X11Rect> r;
    if (isDisplay()) {
        if (auto m = x->monitor(id)) r = m->bounds;
    } else {
        r = x->windowFrame(id);
    }
    // Guards the division against zero; the casts then keep the fraction, so 1920 by 1200 gives
    // 1.6.
    if (!r || r->height <= 0 || r->width <= 0) return kDefaultAspect;
    return double(r->width) / double(r->height);
}

}  // namespace mira
