/*
 * Offers a two-coloured test picture as a PipeWire video source and sets its pace with a timer.
 * The constructor connects a stream with one fixed format; once a consumer agrees it, onParam()
 * asks for matching buffers, and each tick then triggers onProcess(), which paints a buffer on
 * first sight and queues it. Callbacks run on the loop's thread, and public calls that touch the
 * same state take the loop's lock; the node id, frame count and agreed size are atomics, read
 * without it. resize() either offers a new format, which leads back to onParam(), or has the
 * buffers repainted.
 */
#include "Kit/PipeWireSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace mira::test {

namespace {

// Fixed BGRx at one size and rate: what a compositor offers for one output or window.
const spa_pod* formatParam(spa_pod_builder* b, int width, int height, int fps) {
    // Each property has a single value, not a range, so a consumer can only accept this size and
    // rate. The result lies in the builder's storage and must not outlive it.
    spa_rectangle size{uint32_t(width), uint32_t(height)};
    spa_fraction rate{uint32_t(fps), 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

}  // namespace

struct PipeWireSource::Impl {
    struct Picture {
        int width = 0, height = 0;
        uint32_t left = 0, right = 0;
    };
    // On the loop's thread (or under its lock): what the buffers of the agreed format show,
    // and what was asked for last.
    Picture shown, wanted;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    std::atomic<uint32_t> node{0};
    std::atomic<long> sent{0};
    std::atomic<int> agreedWidth{0}, agreedHeight{0};
    int fps = 30;
    bool moving = false;
    // Addresses of the buffers already drawn for the current picture. Its size also numbers the
    // steps of a moving picture, and clearing it makes each buffer be painted afresh.
    std::set<const void*> painted;  // on the loop's thread
    spa_region cropped{};           // under the loop's lock; empty: the whole picture

    // Colours are 0xRRGGBB and BGRx stores blue first: 0x102030 becomes the bytes 30 20 10 FF.
    // `to` is exclusive.
    static void fill(uint8_t* row, int from, int to, uint32_t rgb) {
        for (int x = from; x < to; ++x) {
            row[x * 4 + 0] = rgb & 0xFF;
            row[x * 4 + 1] = (rgb >> 8) & 0xFF;
            row[x * 4 + 2] = (rgb >> 16) & 0xFF;
            row[x * 4 + 3] = 0xFF;
        }
    }

    // Rows start on 64-byte boundaries, as compositors lay them out: an odd width leaves a gap
    // at the end of each row.
    int stride() const { return (shown.width * 4 + 63) & ~63; }

    // The two halves; a moving picture adds step n of its corner and its bar.
    void paint(uint8_t* p, int stride, long n) const {
        const int width = shown.width, height = shown.height;
        // The bar starts n eighths across and is cut at the right edge: at width 800, step 3
        // starts at 300 and is 200 wide, while step 7 starts at 700 and is 100 wide.
        int bar = int((n * width / 8) % width), barWidth = std::min(200, width - bar);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = p + size_t(y) * stride;
            fill(row, 0, width / 2, shown.left);
            fill(row, width / 2, width, shown.right);
            if (!moving) continue;
            if (y < height / 4) fill(row, 0, width / 2, uint32_t(0x102030 + (n % 64) * 0x080808));
            if (y >= height / 4 && y < height * 3 / 4) fill(row, bar, bar + barWidth, 0xFFFFFF);
        }
    }

    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Impl*>(data);
        // The node id is read only in these states, when the stream has its node; nodeId() waits
        // for this value.
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
            self->node = pw_stream_get_node_id(self->stream);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
        // No free buffer: this tick sends no frame.
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        const int stride = self->stride(), height = self->shown.height;
        // A buffer that is unmapped or too small is queued again unpainted and uncounted; keeping
        // it back would take it out of circulation.
        if (stride > 0 && d.data && d.maxsize >= uint32_t(stride * height)) {
            auto* p = static_cast<uint8_t*>(d.data);
            // insert() reports true only for a new address, so the first buffer gets step 0, the
            // second step 1, and so on. Later frames reuse the pixels: the movement comes from the
            // buffers going round, not from repainting.
            if (self->painted.insert(d.data).second) self->paint(p, stride, long(self->painted.size()) - 1);
            d.chunk->offset = 0;
            d.chunk->stride = stride;
            d.chunk->size = uint32_t(stride * height);
            // The metadata is there only if it was agreed with the consumer. An all-zero region is
            // written too, so an earlier crop does not linger in a reused buffer.
            if (auto* crop = static_cast<spa_meta_region*>(
                    spa_buffer_find_meta_data(b->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region))))
                crop->region = self->cropped;
            ++self->sent;
        }
        pw_stream_queue_buffer(self->stream, b);
    }

    static void onParam(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        // A null param means the format was taken away; the last picture is kept until a new one
        // is agreed.
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        // The agreed size is what the buffers hold from now on; the colours asked for with it
        // come along.
        Picture next = self->shown;
        next.width = int(info.size.width), next.height = int(info.size.height);
        if (next.width == self->wanted.width && next.height == self->wanted.height) next = self->wanted;
        self->shown = next;
        // The new format brings new buffers, and one could be mapped at an old address and then be
        // taken for painted.
        self->painted.clear();
        self->agreedWidth = next.width;
        self->agreedHeight = next.height;
        // Width 101 needs 404 bytes a row and gets 448; width 1920 needs 7680, already a multiple
        // of 64, and keeps it.
        int stride = self->stride();
        // Eight buffers for the eight steps of a moving picture.
        int count = self->moving ? 8 : 4, least = self->moving ? 8 : 2;
        // Both pods are built in this storage, so it has to live until pw_stream_update_params has
        // taken them.
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(count, least, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * next.height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))))};
        pw_stream_update_params(self->stream, params, 2);
    }

    // A driving stream makes its own pace, as a compositor does with its redraws.
    static void onTimer(void* data, uint64_t) {
        auto* self = static_cast<Impl*>(data);
        if (self->stream) pw_stream_trigger_process(self->stream);
    }
};

namespace {
// The listener keeps a pointer to this table, so it must outlive every stream. Callbacks not set
// here stay null.
const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = PipeWireSource::Impl::onState;
    e.param_changed = PipeWireSource::Impl::onParam;
    e.process = PipeWireSource::Impl::onProcess;
    return e;
}();
}  // namespace

PipeWireSource::PipeWireSource(int width, int height, uint32_t leftRgb, uint32_t rightRgb, int fps, bool moving)
    : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    auto& i = *impl_;
    // Both start equal, so stride() and the colours are usable before any format is agreed.
    i.wanted = {width, height, leftRgb, rightRgb};
    i.shown = i.wanted;
    i.fps = fps, i.moving = moving;
    i.loop = pw_thread_loop_new("test.pipewire.source", nullptr);
    i.context = pw_context_new(pw_thread_loop_get_loop(i.loop), nullptr, 0);
    pw_thread_loop_start(i.loop);
    // The loop already runs; holding its lock until the end keeps callbacks from seeing a
    // half-built stream.
    pw_thread_loop_lock(i.loop);
    i.core = pw_context_connect(i.context, nullptr, 0);
    // Without a PipeWire connection there is no stream or timer. The object stays usable, but
    // nodeId() returns 0 after its wait.
    if (i.core) {
        i.stream = pw_stream_new(i.core, "test screen",
                                 pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                   PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                   nullptr));
        pw_stream_add_listener(i.stream, &i.listener, &kEvents, &i);
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[] = {formatParam(&b, width, height, fps)};
        // The driver flag lets onTimer() start each cycle, and mapping the buffers is what gives
        // onProcess() a data pointer to paint through.
        pw_stream_connect(i.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          params, 1);
        i.timer = pw_loop_add_timer(pw_thread_loop_get_loop(i.loop), Impl::onTimer, &i);
        // At 30 fps the interval is 33,333,333 ns. fps must be at least 2, because the nanoseconds
        // field has to stay below one second.
        timespec first{0, 1'000'000'000 / fps}, every{0, 1'000'000'000 / fps};
        pw_loop_update_timer(pw_thread_loop_get_loop(i.loop), i.timer, &first, &every, false);
    }
    pw_thread_loop_unlock(i.loop);
}

PipeWireSource::~PipeWireSource() {
    auto& i = *impl_;
    // Stopping joins the loop's thread and must be done without holding its lock. No callback can
    // run after it, so the rest needs no lock and is freed from the dependent objects up to the
    // loop itself.
    pw_thread_loop_stop(i.loop);
    if (i.timer) pw_loop_destroy_source(pw_thread_loop_get_loop(i.loop), i.timer);
    if (i.stream) pw_stream_destroy(i.stream);
    if (i.core) pw_core_disconnect(i.core);
    pw_context_destroy(i.context);
    pw_thread_loop_destroy(i.loop);
}

uint32_t PipeWireSource::nodeId(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Zero means no state change has stored an id yet. Polling without the loop's lock leaves
    // onState() free to run meanwhile.
    while (impl_->node == 0 || impl_->node == SPA_ID_INVALID) {
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return impl_->node;
}

// Counts buffers filled and queued, whether or not a consumer has used them.
long PipeWireSource::framesSent() const { return impl_->sent; }

void PipeWireSource::crop(int x, int y, int width, int height) {
    auto& i = *impl_;
    pw_thread_loop_lock(i.loop);
    // A width or height of zero or less removes the crop. The change shows from the next queued
    // buffer on.
    i.cropped = width > 0 && height > 0 ? spa_region{{x, y}, {uint32_t(width), uint32_t(height)}} : spa_region{};
    pw_thread_loop_unlock(i.loop);
}

// Both are 0 until a consumer has agreed a format.
std::pair<int, int> PipeWireSource::negotiatedSize() const { return {impl_->agreedWidth, impl_->agreedHeight}; }

void PipeWireSource::resize(int width, int height, uint32_t leftRgb, uint32_t rightRgb) {
    auto& i = *impl_;
    pw_thread_loop_lock(i.loop);
    i.wanted = {width, height, leftRgb, rightRgb};
    // `shown` stays as it is here, because the buffers in use keep the old size until onParam()
    // reports the new one and takes over `wanted`.
    if (i.stream && (width != i.shown.width || height != i.shown.height)) {
        // A new offer of one size: the stream agrees it with the consumer again.
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[] = {formatParam(&b, width, height, i.fps)};
        pw_stream_update_params(i.stream, params, 1);
    } else {
        // Same size: only the picture changes.
        i.shown = i.wanted;
        // Each buffer is repainted in the new colours when it is next dequeued.
        i.painted.clear();
    }
    pw_thread_loop_unlock(i.loop);
}

void PipeWireSource::stop() {
    auto& i = *impl_;
    pw_thread_loop_lock(i.loop);
    // Only disconnects: the stream object stays for the destructor to destroy, and nodeId() still
    // returns the last id.
    if (i.stream) pw_stream_disconnect(i.stream);
    pw_thread_loop_unlock(i.loop);
}

}  // namespace mira::test
