#pragma once
// A private X server for a test: Xvfb with RandR on a display number of its own (the server
// picks a free one), listening on no TCP port. Also paints known content for capture tests.
#include <cstdint>
#include <memory>
#include <string>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"

namespace mira::test {

class Xvfb {
public:
    // The screen's framebuffer is width x height; RandR may later shrink it but never grow it
    // beyond that. Sets DISPLAY for this process, while it lives, when `exportDisplay`.
    explicit Xvfb(int width = 1280, int height = 720, bool exportDisplay = true);
    ~Xvfb();

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"

    // Fills a rectangle of the root window with an RGB colour (0xRRGGBB).
    void fillRoot(int x, int y, int w, int h, uint32_t rgb);

    // A mapped top-level window filled with one colour, with a title, a class and a pid.
    uint32_t createWindow(int x, int y, int w, int h, uint32_t rgb, const std::string& title = "Test window",
                          const std::string& appClass = "MiraTest", int pid = 0);
    void fillWindow(uint32_t window, int x, int y, int w, int h, uint32_t rgb);
    void moveWindow(uint32_t window, int x, int y, int w, int h);
    void destroyWindow(uint32_t window);
    // Publishes a window manager's client list on the root window.
    void setClientList(const std::vector<uint32_t>& windows);
    // Sets _NET_WM_WINDOW_TYPE to _NET_WM_WINDOW_TYPE_NOTIFICATION.
    void markNotification(uint32_t window);
    // Sets _NET_WM_WINDOW_TYPE to the named type ("_NET_WM_WINDOW_TYPE_DOCK", ...).
    void setWindowType(uint32_t window, const std::string& type);
    // Runs xrandr with these arguments against this server; its output.
    std::string xrandr(const std::vector<std::string>& args);
    // Moves the pointer as a mouse would (the last step through XTest, so the server reports raw motion).
    bool movePointer(int x, int y);

private:
    struct Conn;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<Conn> conn_;
    std::string display_;
    ScopedEnvironment env_;  // DISPLAY, back as it was with the server gone
};

}  // namespace mira::test
