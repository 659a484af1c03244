#include "Platform/X11/X11ChangeWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/Runtime/ThreadName.h"
#include "Platform/X11/X11Internal.h"

namespace mira {

struct X11ChangeWatch::Impl {
    std::shared_ptr<X11Display> display;  // the watch's own connection, read by its thread only
    xcb_connection_t* c = nullptr;
    uint32_t window = 0;
    Handler onChange;
    int wake = -1;  // written once to stop the thread

    uint8_t damageEvent = 0;
    xcb_damage_damage_t damage = 0;
    uint8_t cursorEvent = 0;  // 0: no XFixes
    uint8_t inputOpcode = 0;  // 0: no XInput 2

    std::mutex regionLock;
    X11Rect region;
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
            thread.join();
        }
        if (wake >= 0) ::close(wake);
        if (damage && c) {
            xcb_damage_destroy(c, damage);
            xcb_flush(c);
        }
    }

    bool setUp(xcb_window_t root) {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
        if (!ext || !ext->present) return false;
        Reply version(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!version) return false;
        damageEvent = ext->first_event;
        damage = xcb_generate_id(c);
        // Every rectangle is reported and nothing accumulates, so no damage can slip in between
        // a report and its acknowledgement.
        xcb_damage_create(c, damage, window ? window : root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);

        ext = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (ext && ext->present) {
            Reply v(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
            if (v) {
                cursorEvent = ext->first_event + XCB_XFIXES_CURSOR_NOTIFY;
                xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
            }
        }
        ext = xcb_get_extension_data(c, &xcb_input_id);
        if (ext && ext->present) {
            Reply v(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
            if (v && v->major_version >= 2) {
                // Raw motion reaches the root window whichever window the pointer is over.
                struct {
                    xcb_input_event_mask_t head;
                    uint32_t bits;
                } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
                xcb_generic_error_t* e = xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head));
                if (e)
                    std::free(e);
                else
                    inputOpcode = ext->major_opcode;
            }
        }
        xcb_generic_error_t* e = xcb_request_check(c, xcb_damage_subtract_checked(c, damage, XCB_NONE, XCB_NONE));
        if (e) {  // the window is gone already
            std::free(e);
            damage = 0;
            return false;
        }
        // A new damage object reports the whole drawable once: that is no change.
        while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) std::free(ev);
        return true;
    }

    // A change is told once the drawing has paused for `quiet`, or `longest` after it began: a
    // client draws a frame in several requests, and a grab in between would show half of it and
    // hold the rest back for a whole frame period.
    static constexpr std::chrono::microseconds quiet{1000}, longest{4000};

    void run() {
        nameThisThread("x11.changes");
        using Clock = std::chrono::steady_clock;
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
        bool picture = false, pointer = false;
        Clock::time_point first, last;
        for (;;) {
            bool seen = false;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                seen = classify(ev, picture, pointer) || seen;
                std::free(ev);
            }
            // A server that went away: the grabbing connection finds out on its own.
            if (xcb_connection_has_error(c)) return;
            const auto now = Clock::now();
            if (seen) {
                if (!(picture || pointer) || first == Clock::time_point{}) first = now;
                last = now;
            }
            timespec wait{}, *timeout = nullptr;
            if (picture || pointer) {
                const auto due = std::min(last + quiet, first + longest);
                if (now >= due) {
                    if (onChange) onChange(picture, pointer);
                    picture = pointer = false;
                    first = {};
                } else {
                    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
                    wait = {time_t(ns / 1000000000), long(ns % 1000000000)};
                    timeout = &wait;
                }
            }
            if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }

    // True when the event tells of a change (inside what is watched or not).
    bool classify(const xcb_generic_event_t* ev, bool& picture, bool& pointer) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == damageEvent + XCB_DAMAGE_NOTIFY) {
            if (picture) return true;
            auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
            X11Rect area{d->area.x, d->area.y, d->area.width, d->area.height};
            std::lock_guard g(regionLock);
            if (window || area.intersects(region)) picture = true;
            return picture;
        }
        if (cursorEvent && type == cursorEvent) return pointer = true;
        if (inputOpcode && type == XCB_GE_GENERIC) {
            auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
            if (ge->extension == inputOpcode && ge->event_type == XCB_INPUT_RAW_MOTION) return pointer = true;
        }
        return false;
    }
};

std::unique_ptr<X11ChangeWatch> X11ChangeWatch::start(X11Display& display, uint32_t window,
                                                     const X11Rect& region, Handler onChange) {
    auto own = X11Display::open(display.impl().name);
    if (!own) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->c = own->impl().c;
    const xcb_window_t root = own->impl().root;
    impl->display = std::move(own);
    impl->window = window;
    impl->region = region;
    impl->onChange = std::move(onChange);
    if (!impl->setUp(root)) return nullptr;
    impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake < 0) return nullptr;
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<X11ChangeWatch>(new X11ChangeWatch(std::move(impl)));
}

X11ChangeWatch::X11ChangeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ChangeWatch::~X11ChangeWatch() = default;

bool X11ChangeWatch::watchesPointer() const { return impl_->inputOpcode != 0; }

void X11ChangeWatch::setRegion(const X11Rect& region) {
    std::lock_guard g(impl_->regionLock);
    impl_->region = region;
}

}  // namespace mira
