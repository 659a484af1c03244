/*
 * Reads the display server from the environment; a session type such as "tty" falls through to
 * WAYLAND_DISPLAY, where empty counts as unset and gives X11.
 */
#include "Platform/Desktop/DesktopSession.h"

#include <cstdlib>
#include <string>

namespace mira {

DisplayServer sessionDisplayServer() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    std::string t = type ? type : "";
    if (t == "wayland") return DisplayServer::wayland;
    if (t == "x11") return DisplayServer::x11;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland ? DisplayServer::wayland : DisplayServer::x11;
}

}  // namespace mira
