/*
 * Extends an X11 desktop onto an added monitor and undoes that when the object dies. On Wayland
 * make() only checks that the portal offers virtual monitors and hands out a fixed id; on X11 it
 * clears a leftover monitor of the same name, picks a place, grows the screen if needed and adds
 * the monitor. The screen size read before growing stays in the object, so the destructor can
 * restore it, also when make() gives up halfway.
 */
#include "Media/VirtualDisplay.h"

#include "Media/CaptureTarget.h"

#include <algorithm>

#include "Platform/Desktop/DesktopSession.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Wayland/PortalScreenCast.h"
#include "Platform/X11/X11Display.h"

namespace mira {

namespace {
// The physical size the TV is announced with (a 55-inch screen).
constexpr int kMmWidth = 1210, kMmHeight = 680;

// Keeps the pixel density when a side changes: 1920 px at 508 mm grown to 3840 px gives 1016 mm.
// Without a usable old size it assumes 96 dpi, where 1920 px is 508 mm. The product is formed in
// long long so that it cannot overflow an int.
int scaledMm(int px, int oldPx, int oldMm) {
    return oldPx > 0 && oldMm > 0 ? int((long long)px * oldMm / oldPx) : int(px * 25.4 / 96.0 + 0.5);
}

// The rectangle all monitors but `skip` cover, from the origin.
X11ScreenSize extent(const std::vector<X11Monitor>& monitors, const std::string& skip) {
    // Stays 0 x 0 when no other monitor is left, which shrinkTo() turns down.
    X11ScreenSize s;
    for (auto& m : monitors) {
        if (m.name == skip) continue;
        s.width = std::max(s.width, m.bounds.right());
        s.height = std::max(s.height, m.bounds.bottom());
    }
    return s;
}

// Takes the smaller value on each side, so it cannot enlarge: a 3840x1080 screen with 1920x1200
// wanted becomes 1920x1080. Returns false, with nothing changed, when neither side would get
// smaller.
bool shrinkTo(X11Display& x, const X11ScreenSize& want) {
    X11ScreenSize now = x.screenSize();
    if (want.width <= 0 || want.height <= 0 || (want.width >= now.width && want.height >= now.height)) return false;
    X11ScreenSize s{std::min(now.width, want.width), std::min(now.height, want.height), 0, 0};
    s.mmWidth = scaledMm(s.width, now.width, now.mmWidth);
    s.mmHeight = scaledMm(s.height, now.height, now.mmHeight);
    return x.setScreenSize(s);
}
}  // namespace

// With a primary of 1920x1080 at the origin and a 1280 px wide monitor right of it, the first
// choice x = 1920 is taken, so the new one goes to x = 3200. The top edge stays that of the
// reference either way.
X11Rect virtualDisplayPlacement(const std::vector<X11Monitor>& monitors, int width, int height) {
    const X11Monitor* ref = nullptr;
    for (auto& m : monitors)
        if (m.primary) ref = &m;
    if (!ref && !monitors.empty()) ref = &monitors.front();
    if (!ref) return {0, 0, width, height};
    // Right of the reference, tops aligned; when another monitor is already there, right of everything.
    X11Rect r{ref->bounds.right(), ref->bounds.y, width, height};
    for (auto& m : monitors) {
        if (m.bounds.intersects(r)) {
            int right = 0;
            for (auto& n : monitors) right = std::max(right, n.bounds.right());
            r.x = right;
            break;
        }
    }
    return r;
}

bool VirtualDisplay::removeStale(const std::string& name) {
    auto x = X11Display::open();
    if (!x) return false;
    // Read before the deletion, so the list still holds the stale monitor; extent() leaves it out
    // by name.
    auto monitors = x->monitors();
    // A monitor flagged automatic is left alone even when its name matches.
    bool found = std::any_of(monitors.begin(), monitors.end(), [&](auto& m) { return m.name == name && !m.automatic; });
    if (!found || !x->deleteMonitor(name)) return false;
    // The screen was enlarged for it: give back what no remaining monitor covers.
    shrinkTo(*x, extent(monitors, name));
    Log::info("Removed virtual display \"" + name + "\" left by an earlier run");
    return true;
}

std::shared_ptr<VirtualDisplay> VirtualDisplay::make(int width, int height, double refreshRate,
                                                     const std::string& name) {
    (void)refreshRate;  // an X monitor has no refresh rate of its own; capture sets the pace
    if (width <= 0 || height <= 0 || name.empty()) return nullptr;
    if (sessionDisplayServer() == DisplayServer::wayland) {
        // The portal makes the screen when the capture asks for it, and removes it at the end.
        auto portal = PortalScreenCast::connect();
        if (!portal || !(portal->availableSourceTypes() & PortalScreenCast::virtualMonitor)) {
            Log::info("Virtual display: this desktop's portal offers no virtual monitors" +
                      (portal ? std::string() : " (" + portal.error().message() + ")"));
            return nullptr;
        }
        // x_ stays null on this path, so the destructor has nothing to undo.
        std::shared_ptr<VirtualDisplay> vd(new VirtualDisplay());
        vd->id_ = CaptureTarget::kPortalVirtualDisplay;
        return vd;
    }
    // Must come before the monitors and the screen size are read; otherwise the leftover would
    // push the new monitor further right and its enlarged screen would be saved as the size to
    // restore.
    removeStale(name);
    auto x = X11Display::open();
    if (!x) return nullptr;
    auto monitors = x->monitors();
    if (monitors.empty()) {
        Log::info("Virtual display: the display server has no RandR 1.5 monitors");
        return nullptr;
    }
    std::shared_ptr<VirtualDisplay> vd(new VirtualDisplay());
    // From here on an early return destroys vd with x_ set, so its destructor does the clean-up.
    vd->x_ = x;
    vd->name_ = name;
    X11ScreenSize old = x->screenSize();
    vd->oldWidth_ = old.width, vd->oldHeight_ = old.height, vd->oldMmWidth_ = old.mmWidth, vd->oldMmHeight_ = old.mmHeight;

    X11Rect place = virtualDisplayPlacement(monitors, width, height);
    // A 1920x1080 screen with a monitor of the same size placed at x = 1920 needs 3840x1080.
    X11ScreenSize need{std::max(old.width, place.right()), std::max(old.height, place.bottom()), 0, 0};
    if (need.width != old.width || need.height != old.height) {
        X11ScreenSize most = x->maxScreenSize();
        need.mmWidth = scaledMm(need.width, old.width, old.mmWidth);
        need.mmHeight = scaledMm(need.height, old.height, old.mmHeight);
        if (need.width > most.width || need.height > most.height || !x->setScreenSize(need)) {
            Log::info("Virtual display: the screen cannot grow to " + std::to_string(need.width) + "x" +
                      std::to_string(need.height));
            return nullptr;
        }
        // Set only once the size has really changed, so the destructor does not write back a size
        // nobody touched.
        vd->resized_ = true;
    }
    if (!x->addMonitor(name, place, kMmWidth, kMmHeight)) {
        Log::info("Virtual display: the monitor could not be added");
        return nullptr;  // the destructor puts the size back
    }
    // The id is known only from a fresh listing; 0 means that the monitor is not in it.
    for (auto& m : x->monitors())
        if (m.name == name) vd->id_ = m.id;
    if (!vd->id_) {
        Log::info("Virtual display: the monitor did not appear");
        return nullptr;
    }
    Log::info("Virtual display " + std::to_string(vd->id_) + " created (" + std::to_string(width) + "x" +
              std::to_string(height) + ")");
    Log::info("Extended desktop to virtual display " + std::to_string(vd->id_) + ": ok");
    return vd;
}

std::string VirtualDisplay::unavailableText() {
    return sessionDisplayServer() == DisplayServer::wayland ? kDesktopCannotAdd : kCannotCreate;
}

// The monitor goes first, so the screen does not shrink while a monitor still reaches beyond its
// edge. id_ is still 0 when make() failed, and then no removal is logged.
VirtualDisplay::~VirtualDisplay() {
    if (!x_) return;
    x_->deleteMonitor(name_);
    if (resized_) x_->setScreenSize({oldWidth_, oldHeight_, oldMmWidth_, oldMmHeight_});
    if (id_) Log::info("Virtual display " + std::to_string(id_) + " removed");
}

}  // namespace mira
