/*
 * Receives a shared screen's frames from a PipeWire remote and hands them to a callback without
 * copying the pixels. open() builds loop, context, core, registry and stream in that order; from
 * then on the loop's thread drives everything through the static callbacks of Impl.
 * onParamChanged() settles the pixel format, onProcess() delivers frames only while that format is
 * known, and three different callbacks can report the end through end(). Both handlers run on the
 * loop's thread, so neither may destroy the PipeWireVideo: its destructor waits for that very
 * thread.
 */
#include "Platform/Wayland/PipeWireVideo.h"

#include <unistd.h>

#include <mutex>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <spa/pod/builder.h>

namespace mira {

namespace {

// pw_init must come before other PipeWire calls; call_once lets several threads open streams at
// the same time.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Maps a negotiated format to a byte order; alpha is treated as padding. For other formats it
// returns false and leaves *order untouched, which keeps formatKnown false.
bool orderOf(uint32_t format, PixelOrder* order) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA:
            *order = PixelOrder::bgrx;
            return true;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA:
            *order = PixelOrder::rgbx;
            return true;
        default:
            return false;
    }
}

// The formats we take: 32-bit pixels in memory, any size and rate.
const spa_pod* formatParam(spa_pod_builder* b) {
    // Each range is given as default, minimum, maximum. A minimum rate of 0/1 admits sources that
    // send frames only when something changes.
    spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defRate{60, 1}, minRate{0, 1}, maxRate{1000, 1};
    // The first of the five format values is the preferred default, which is why BGRx appears
    // twice: one default and four alternatives.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
}

// Shared memory only: we read the pixels with the CPU.
const spa_pod* buffersParam(spa_pod_builder* b) {
    // The data type is a bit mask, one bit for each memory kind accepted. DMA-BUF is left out, so
    // the producer has to offer memory that can be mapped and read directly.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
}

// The part of each buffer the picture fills: a compositor may keep its buffers at one size and
// mark there the smaller window it drew.
const spa_pod* cropParam(spa_pod_builder* b) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
}

}  // namespace

// Everything one stream owns. Its address is the data pointer of all three listeners, so it must
// stay put while they are attached; the unique_ptr moves only the pointer.
struct PipeWireVideo::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    uint32_t nodeId = 0;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook streamListener{};
    FrameHandler onFrame;
    EndHandler onEnd;

    // On the loop's thread only.
    spa_video_info_raw format{};
    PixelOrder order = PixelOrder::bgrx;
    bool formatKnown = false;
    // Stays true once the stream has run, so that a later "unconnected" state is told apart from
    // one before the first frame.
    bool streaming = false;
    bool ended = false;

    // Several callbacks may notice the same ending; the flag lets only the first reason through,
    // so onEnd is called at most once.
    void end(const std::string& why) {
        if (ended) return;
        ended = true;
        if (onEnd) onEnd(why);
    }

    static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
        // Errors on other objects are not treated as the end here; a failing stream reports
        // through onStateChanged().
        auto* self = static_cast<Impl*>(data);
        // The remote's own connection broke (-EPIPE): the portal closed it.
        if (id == PW_ID_CORE) self->end(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
    }

    // The shared node itself went away (the compositor ended the stream); the stream on our
    // side would only pause.
    static void onGlobalRemoved(void* data, uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (id == self->nodeId) self->end("the shared screen went away");
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_STREAMING) self->streaming = true;
        if (state == PW_STREAM_STATE_ERROR) self->end(std::string("PipeWire stream: ") + (error ? error : "error"));
        // The node went away under a connected stream.
        if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming) self->end("the shared screen went away");
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format) return;
        // A new format (a resized window) or none: the old size and order no longer describe
        // what the buffers hold, so nothing is read until a format we take is agreed.
        self->formatKnown = false;
        if (!param) return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        // An unlisted format leaves this false, and onProcess() then returns buffers unread.
        self->formatKnown = orderOf(info.format, &self->order);
        self->format = info;
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[] = {buffersParam(&b), cropParam(&b)};
        // Answers the new format with our buffer and crop needs, so that buffers can be agreed.
        // The pods lie in the local storage, which has to last until this call returns.
        pw_stream_update_params(self->stream, params, 2);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        // Only the newest frame matters: drop any older ones queued behind it.
        pw_buffer* newest = nullptr;
        // Every dequeued buffer must be queued again, or the producer runs out of them. With three
        // waiting, the first two go straight back and the third is kept.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            if (newest) pw_stream_queue_buffer(self->stream, newest);
            newest = b;
        }
        if (!newest) return;
        spa_buffer* buf = newest->buffer;
        if (self->formatKnown && buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
            const spa_data& d = buf->datas[0];
            const spa_chunk& c = *d.chunk;
            int width = int(self->format.size.width), height = int(self->format.size.height);
            // A chunk without a positive stride is taken as tightly packed: 1920 pixels give 7680
            // bytes a row.
            int stride = c.stride > 0 ? c.stride : width * 4;
            bool corrupted = (c.flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
            // A frame must lie wholly inside the mapped memory.
            uint64_t need = uint64_t(c.offset % d.maxsize) + uint64_t(stride) * uint64_t(height);
            // At 1920x1080 with stride 7680 and offset 0, need is 8294400 bytes; a smaller mapping
            // means that the frame is skipped.
            if (!corrupted && c.size > 0 && width > 0 && height > 0 && stride >= width * 4 && need <= d.maxsize &&
                self->onFrame) {
                Frame f;
                // Points into the mapped buffer, so the frame is valid only during onFrame; a
                // handler that needs the pixels later has to copy them.
                f.data = static_cast<const uint8_t*>(d.data) + c.offset % d.maxsize;
                f.width = width;
                f.height = height;
                // Only the marked part, when it lies inside the frame: still no copy, the same rows.
                auto* crop = static_cast<const spa_meta_region*>(
                    spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
                if (crop && spa_meta_region_is_valid(crop)) {
                    const spa_region& r = crop->region;
                    // The sums are made in 64 bits so that a large position plus size cannot wrap
                    // round and pass the check. A region that does not fit is ignored and the
                    // whole frame is delivered.
                    if (r.position.x >= 0 && r.position.y >= 0 && int64_t(r.position.x) + r.size.width <= width &&
                        int64_t(r.position.y) + r.size.height <= height) {
                        // Moves to the crop's first pixel: x 100, y 50 with stride 7680 gives 50 *
                        // 7680 + 100 * 4 = 384400 bytes. The stride stays that of the full frame.
                        f.data += size_t(r.position.y) * stride + size_t(r.position.x) * 4;
                        f.width = int(r.size.width);
                        f.height = int(r.size.height);
                    }
                }
                f.stride = stride;
                f.order = self->order;
                self->onFrame(f);
            }
        }
        // Reached for rejected frames too, so the buffer goes back in either case.
        pw_stream_queue_buffer(self->stream, newest);
    }

    ~Impl() {
        // Stopping joins the loop's thread, so it comes first and must be called without the
        // loop's lock. The rest goes in reverse order of creation, each object before the one it
        // depends on; null checks let a half-built Impl from a failed open() be destroyed as well.
        if (loop) pw_thread_loop_stop(loop);
        if (stream) pw_stream_destroy(stream);
        if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }
};

namespace {
// The listeners keep pointers to these tables, hence their static lifetime. Events left null are
// not delivered.
const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = PipeWireVideo::Impl::onCoreError;
    return e;
}();
const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = PipeWireVideo::Impl::onGlobalRemoved;
    return e;
}();
const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = PipeWireVideo::Impl::onStateChanged;
    e.param_changed = PipeWireVideo::Impl::onParamChanged;
    e.process = PipeWireVideo::Impl::onProcess;
    return e;
}();
}  // namespace

PipeWireVideo::PipeWireVideo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireVideo::~PipeWireVideo() = default;

// Takes over fd in every case: until the core is connected, each failure path closes it here.
// Success means only that connecting has begun; later failures arrive through onEnd.
Result<std::unique_ptr<PipeWireVideo>> PipeWireVideo::open(int fd, uint32_t nodeId, FrameHandler onFrame,
                                                           EndHandler onEnd) {
    auto fail = [](Failure code, const std::string& why) -> Result<std::unique_ptr<PipeWireVideo>> {
        return Error(kDomain, code, "PipeWire: " + why);
    };
    initOnce();
    auto impl = std::make_unique<Impl>();
    impl->onFrame = std::move(onFrame);
    impl->onEnd = std::move(onEnd);
    impl->loop = pw_thread_loop_new("mira.pipewire", nullptr);
    if (!impl->loop) {
        ::close(fd);
        return fail(noLoop, "no thread loop");
    }
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    if (!impl->context) {
        ::close(fd);
        return fail(noLoop, "no context");
    }
    if (pw_thread_loop_start(impl->loop) < 0) {
        ::close(fd);
        return fail(noLoop, "the thread did not start");
    }
    // The thread is already running, so the lock keeps its callbacks out until the objects and
    // fields they use are set.
    pw_thread_loop_lock(impl->loop);
    std::string why;
    impl->core = pw_context_connect_fd(impl->context, fd, nullptr, 0);  // owns fd from here, even on failure
    if (!impl->core) {
        why = "cannot use the portal's remote";
    } else {
        pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl.get());
        // Set before the registry listener is added, since onGlobalRemoved() compares against it.
        // A missing registry is tolerated; the end is then noticed only through the core or the
        // stream.
        impl->nodeId = nodeId;
        impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
        if (impl->registry) pw_registry_add_listener(impl->registry, &impl->registryListener, &kRegistryEvents, impl.get());
        impl->stream = pw_stream_new(impl->core, "Miravellon screen",
                                     pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                       PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!impl->stream) {
            why = "no stream";
        } else {
            pw_stream_add_listener(impl->stream, &impl->streamListener, &kStreamEvents, impl.get());
            uint8_t storage[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
            const spa_pod* params[] = {formatParam(&b)};
            // Without the real-time flag, process events arrive on the loop's thread like the
            // others, so Impl's fields need no lock between callbacks. MAP_BUFFERS makes PipeWire
            // map the memory that onProcess() reads.
            int rc = pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, nodeId,
                                       pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                                       1);
            if (rc < 0) why = std::string("the stream did not connect: ") + spa_strerror(rc);
        }
    }
    // Released before any return, because on failure Impl's destructor waits for the thread.
    // Callbacks may run from here on, even before open() has returned.
    pw_thread_loop_unlock(impl->loop);
    if (!why.empty()) return fail(noStream, why);
    return std::unique_ptr<PipeWireVideo>(new PipeWireVideo(std::move(impl)));
}

}  // namespace mira
