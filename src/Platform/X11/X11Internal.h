#pragma once
// What the X11 classes share inside the platform layer: the XCB connection behind X11Display.
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "Platform/X11/X11Display.h"

namespace mira {

// A reply from the server, freed when it goes.
template <class T>
struct Reply {
    T* p = nullptr;
    explicit Reply(T* r = nullptr) : p(r) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(Reply&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct X11Display::Impl {
    std::string name;  // what it connected to: the name given, else $DISPLAY
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t root = 0;
    bool randr15 = false;
    X11ScreenSize lastSet;  // the size this connection set last, with its millimetres

    xcb_atom_t atom(const char* name, bool onlyIfExists = false);
    std::string atomName(xcb_atom_t atom);
    // A property as raw bytes (up to 64 KiB); empty when absent.
    std::string property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
};

}  // namespace mira
