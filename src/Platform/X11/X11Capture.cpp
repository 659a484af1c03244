/*
 * Copies the pixels of a root-window region or of a single window over xcb, and tells whether a
 * new copy is worth making. A factory builds the Impl and setUp finds out which extensions the
 * server has; changed then polls damage and cursor, and grab fetches the picture. The image that
 * grab hands out points into memory the Impl keeps, either the shared segment or the last reply,
 * so the next grab may replace it. blank and drawCursor write into that same memory and rely on
 * the region of the last grab. drawCursor paints the cursor that changed last read.
 */
#include "Platform/X11/X11Capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/X11/X11Internal.h"

namespace mira {

namespace {
// Errors that mean the window (or its drawable) no longer exists.
bool isGone(const xcb_generic_error_t* e) {
    // A lost connection yields no error object at all; null therefore gives false, and grab checks
    // the connection separately.
    return e && (e->error_code == XCB_WINDOW || e->error_code == XCB_DRAWABLE || e->error_code == XCB_PIXMAP);
}
}  // namespace

struct X11Grabber::Impl {
    // Held so that the display c was taken from outlives the requests the destructor sends.
    std::shared_ptr<X11Display> display;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_window_t window = 0;  // 0: a region of the root window
    // In window mode each grab refreshes it with the window's current place and size, without the
    // border.
    X11Rect region;           // root coordinates
    int border = 0;           // the window's border width
    bool first = true;
    bool damaged = true;

    // MIT-SHM segment.
    bool shm = false;
    // Zero means the server has nothing attached, so there is nothing to detach.
    xcb_shm_seg_t seg = 0;
    int shmId = -1;
    uint8_t* shmAddr = nullptr;
    size_t shmSize = 0;
    Reply<xcb_get_image_reply_t> plain;  // the fallback's last image

    // Composite pixmap of the captured window, named again when its size changes.
    xcb_pixmap_t pixmap = 0;
    // Size with the border on both sides, since that is what the named pixmap covers.
    int pixW = 0, pixH = 0;

    uint8_t damageEvent = 0;
    xcb_damage_damage_t damage = 0;

    // Cursor, read from XFixes.
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
    int cursorX = -1, cursorY = -1;
    uint32_t cursorSerial = 0;
    bool xfixes = false;

    ~Impl() {
        if (damage) xcb_damage_destroy(c, damage);
        if (pixmap) xcb_free_pixmap(c, pixmap);
        // Undoes the redirection made in forWindow; a region grabber has no window and skips it.
        if (window) xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        releaseShm();
        // xcb only buffers the requests above; the flush sends them.
        xcb_flush(c);
    }

    void releaseShm() {
        if (seg) xcb_shm_detach(c, seg);
        if (shmAddr) shmdt(shmAddr);
        seg = 0;
        shmAddr = nullptr;
        shmSize = 0;
    }

    bool ensureShm(size_t size) {
        // The segment only ever grows. After a 1920x1080 grab (8294400 bytes) a 1280x720 one
        // (3686400 bytes) reuses it.
        if (shmAddr && shmSize >= size) return true;
        releaseShm();
        shmId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmId < 0) return false;
        void* addr = shmat(shmId, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(shmId, IPC_RMID, nullptr);
            return false;
        }
        seg = xcb_generate_id(c);
        // Waits for the server's verdict, because it must have attached before the segment is
        // marked for removal. A server that cannot reach our memory answers with an error here.
        xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(shmId), 0));
        // Marked for removal at once: the segment disappears with the last attachment, even after a crash.
        shmctl(shmId, IPC_RMID, nullptr);
        shmAddr = static_cast<uint8_t*>(addr);
        shmSize = size;
        if (e) {
            std::free(e);
            // The server never attached, so releaseShm must not send a detach for this id.
            seg = 0;
            releaseShm();
            return false;
        }
        return true;
    }

    // Asks for each extension and negotiates its version, which damage and XFixes require before
    // use. A missing one does not fail the setup: without MIT-SHM grabs use plain replies, and
    // without XFixes no cursor is drawn.
    void setUp(bool useShm) {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (useShm && ext && ext->present) {
            Reply v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
            shm = bool(v);
        }
        ext = xcb_get_extension_data(c, &xcb_damage_id);
        if (ext && ext->present) {
            Reply v(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
            if (v) {
                damageEvent = ext->first_event;
                damage = xcb_generate_id(c);
                xcb_damage_create(c, damage, window ? window : root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
            }
        }
        ext = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (ext && ext->present) {
            Reply v(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
            xfixes = bool(v);
        }
        xcb_flush(c);
    }

    // Drains the connection's events; true when damage touched what we capture.
    bool pumpDamage() {
        bool hit = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            if (damage && (ev->response_type & 0x7f) == damageEvent + XCB_DAMAGE_NOTIFY) {
                auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
                X11Rect area{d->area.x, d->area.y, d->area.width, d->area.height};
                X11Rect mine = window ? X11Rect{0, 0, region.width + 2 * border, region.height + 2 * border} : region;
                if (area.intersects(mine)) hit = true;
                // At this report level the server stays silent about changes inside the box it has
                // already reported. Emptying the damage makes it report again.
                xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
            }
            std::free(ev);
        }
        return hit;
    }

    // True when the position or the shape, told by its serial, differs from the last call. The
    // picture is kept for drawCursor either way.
    bool pumpCursor() {
        if (!xfixes) return false;
        Reply r(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
        if (!r) return false;
        bool moved = r->x != cursorX || r->y != cursorY || r->cursor_serial != cursorSerial;
        cursorX = r->x, cursorY = r->y, cursorSerial = r->cursor_serial;
        cursor = std::move(r);
        return moved;
    }

    Result grabDrawable(xcb_drawable_t d, int x, int y, int w, int h, X11Image& out) {
        if (w <= 0 || h <= 0) return Result::failed;
        // Widened before multiplying so that large sizes do not overflow int.
        size_t size = size_t(w) * size_t(h) * 4;
        // If no segment can be had, the grab falls through to the plain request, and the next grab
        // tries shared memory again.
        if (shm && ensureShm(size)) {
            xcb_generic_error_t* e = nullptr;
            Reply r(xcb_shm_get_image_reply(
                c, xcb_shm_get_image(c, d, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u,
                                     XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                &e));
            if (!r) {
                bool gone = isGone(e);
                std::free(e);
                return gone ? Result::gone : Result::failed;
            }
            out = {shmAddr, w, h, w * 4};
            return Result::ok;
        }
        xcb_generic_error_t* e = nullptr;
        Reply r(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u),
            &e));
        // Also turns away drawables with smaller pixels: at 16 bits the reply holds half the bytes
        // that four per pixel need.
        if (!r || size_t(xcb_get_image_data_length(r.p)) < size) {
            bool gone = isGone(e);
            std::free(e);
            return gone ? Result::gone : Result::failed;
        }
        // The reply owns the pixels, so it has to outlive this call for the image to stay
        // readable.
        plain = std::move(r);
        out = {xcb_get_image_data(plain.p), w, h, w * 4};
        return Result::ok;
    }

    Result grabWindow(X11Image& out) {
        xcb_generic_error_t* e = nullptr;
        // Both requests go out before either reply is awaited, which costs one round trip and not
        // two.
        auto gc = xcb_get_geometry(c, window);
        auto tc = xcb_translate_coordinates(c, window, root, 0, 0);
        Reply g(xcb_get_geometry_reply(c, gc, &e));
        Reply t(xcb_translate_coordinates_reply(c, tc, nullptr));
        if (!g || !t) {
            bool gone = !g ? isGone(e) || (e && e->error_code == XCB_MATCH) : true;
            std::free(e);
            return gone ? Result::gone : Result::failed;
        }
        // The translated point (0, 0) lies inside the border, so the region starts at the window's
        // content.
        region = {t->dst_x, t->dst_y, g->width, g->height};
        border = g->border_width;
        int pw = g->width + 2 * border, ph = g->height + 2 * border;
        // A resized window gets a new pixmap while the old name keeps the old one. An 800x600
        // window with a border of 2 has a pixmap of 804x604.
        if (!pixmap || pw != pixW || ph != pixH) {
            if (pixmap) xcb_free_pixmap(c, pixmap);
            pixmap = xcb_generate_id(c);
            xcb_generic_error_t* ne =
                xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap));
            if (ne) {
                // An unmapped window has no picture for now; a vanished one is gone.
                bool gone = isGone(ne);
                std::free(ne);
                pixmap = 0;
                return gone ? Result::gone : Result::failed;
            }
            pixW = pw, pixH = ph;
        }
        // Starts past the border, so only the content is copied.
        Result r = grabDrawable(pixmap, border, border, g->width, g->height, out);
        if (r == Result::gone) {
            // The pixmap went with a resize or unmap; the window itself decides whether it is gone.
            xcb_free_pixmap(c, pixmap);
            pixmap = 0;
            Reply again(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
            return again ? Result::failed : Result::gone;
        }
        return r;
    }
};

std::unique_ptr<X11Grabber> X11Grabber::forRegion(std::shared_ptr<X11Display> display, const X11Rect& region,
                                                  bool useShm) {
    if (!display) return nullptr;
    auto impl = std::make_unique<Impl>();
    // Taken before display is moved into the Impl below.
    impl->c = display->impl().c;
    impl->root = display->impl().root;
    impl->region = region;
    impl->display = std::move(display);
    impl->setUp(useShm);
    return std::unique_ptr<X11Grabber>(new X11Grabber(std::move(impl)));
}

std::unique_ptr<X11Grabber> X11Grabber::forWindow(std::shared_ptr<X11Display> display, uint32_t window, bool useShm) {
    if (!display) return nullptr;
    auto& d = display->impl();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(d.c, &xcb_composite_id);
    if (!ext || !ext->present) return nullptr;
    Reply v(xcb_composite_query_version_reply(d.c, xcb_composite_query_version(d.c, 0, 4), nullptr));
    if (!v) return nullptr;
    // Redirected windows are kept in off-screen storage, so parts covered by other windows can be
    // read too. Automatic mode lets the server go on painting the window on screen. A window id
    // that does not exist fails here, before there is an Impl to undo anything.
    xcb_generic_error_t* e =
        xcb_request_check(d.c, xcb_composite_redirect_window_checked(d.c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    if (e) {
        std::free(e);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->c = d.c;
    impl->root = d.root;
    impl->window = window;
    impl->display = std::move(display);
    impl->setUp(useShm);
    return std::unique_ptr<X11Grabber>(new X11Grabber(std::move(impl)));
}

X11Grabber::X11Grabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Grabber::~X11Grabber() = default;

void X11Grabber::setRegion(const X11Rect& region) {
    // A captured window sets its own region, so the call has no effect there. An unchanged region
    // does not force a new grab.
    if (!impl_->window && !(region == impl_->region)) {
        impl_->region = region;
        impl_->damaged = true;
    }
}

X11Rect X11Grabber::region() const { return impl_->region; }
// False until the first grab, because the segment is made only when its size is known.
bool X11Grabber::usingShm() const { return impl_->shm && impl_->shmAddr; }

bool X11Grabber::changed() {
    auto& i = *impl_;
    // Both pumps run before the test below: short-circuiting would leave events queued or the
    // cursor picture stale.
    bool d = i.pumpDamage();
    bool c = i.pumpCursor();
    // The position is that of the hotspot, and the picture may reach into the region from outside.
    // With x 100 and width 800, hotspots from 36 to 963 count.
    bool result = i.first || i.damaged || d || (c && i.cursorX >= i.region.x - 64 && i.cursorY >= i.region.y - 64 &&
                                                i.cursorX < i.region.right() + 64 && i.cursorY < i.region.bottom() + 64);
    i.first = false;
    i.damaged = false;
    return result;
}

X11Grabber::Result X11Grabber::grab(X11Image& image) {
    auto& i = *impl_;
    // On a broken connection each request fails without an error code, which would otherwise read
    // as a passing failure.
    if (xcb_connection_has_error(i.c)) return Result::gone;
    if (i.window) return i.grabWindow(image);
    return i.grabDrawable(i.root, i.region.x, i.region.y, i.region.width, i.region.height, image);
}

void X11Grabber::blank(const std::vector<X11Rect>& rects, X11Image& image) {
    auto& i = *impl_;
    // The rectangles are in root coordinates and the image starts at the region's corner. A
    // rectangle at x 150 in a region at x 100 begins 50 pixels, or 200 bytes, into the row.
    X11Rect shown{i.region.x, i.region.y, image.width, image.height};
    for (auto& r : rects) {
        X11Rect part = r.intersection(shown);
        if (part.empty()) continue;
        for (int y = part.y; y < part.bottom(); ++y)
            std::memset(image.data + size_t(y - shown.y) * image.stride + size_t(part.x - shown.x) * 4, 0,
                        size_t(part.width) * 4);
    }
}

void X11Grabber::drawCursor(X11Image& image) {
    auto& i = *impl_;
    if (!i.cursor) return;
    auto* cur = i.cursor.p;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(cur);
    // The server reports where the hotspot is, so the picture starts that much further up and
    // left. With x 500, hotspot 4 and region x 100, left is 396. It can be negative, and the loops
    // skip what falls outside.
    int left = cur->x - cur->xhot - i.region.x, top = cur->y - cur->yhot - i.region.y;
    for (int cy = 0; cy < cur->height; ++cy) {
        int y = top + cy;
        if (y < 0 || y >= image.height) continue;
        uint8_t* row = image.data + size_t(y) * image.stride;
        for (int cx = 0; cx < cur->width; ++cx) {
            int x = left + cx;
            if (x < 0 || x >= image.width) continue;
            uint32_t p = px[size_t(cy) * cur->width + cx];  // premultiplied ARGB
            uint32_t a = p >> 24;
            if (!a) continue;
            uint8_t* d = row + size_t(x) * 4;
            uint32_t inv = 255 - a;
            // The colour is already multiplied by its alpha, so only the background is scaled.
            // With p 0x80808080 over 200 this gives 128 + 200 * 127 / 255 = 227. The sum cannot
            // pass 255 as long as no colour exceeds its alpha.
            d[0] = uint8_t((p & 0xff) + d[0] * inv / 255);
            d[1] = uint8_t(((p >> 8) & 0xff) + d[1] * inv / 255);
            d[2] = uint8_t(((p >> 16) & 0xff) + d[2] * inv / 255);
        }
    }
}

}  // namespace mira
