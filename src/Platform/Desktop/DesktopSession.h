#pragma once
// Which display server the desktop session runs on. The capture backend follows it: on
// Wayland no program may read another's pixels, so the picture comes through the desktop portal.
namespace mira {

enum class DisplayServer { x11, wayland };

// XDG_SESSION_TYPE when it names one of the two, else Wayland when WAYLAND_DISPLAY is set.
DisplayServer sessionDisplayServer();

}  // namespace mira
