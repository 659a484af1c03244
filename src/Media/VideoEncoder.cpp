#include "Media/VideoEncoder.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Codec/H264Codec.h"
#include "Platform/Runtime/ThreadName.h"

namespace mira {

struct VideoEncoder::Mailbox {
    std::mutex lock;
    std::condition_variable wake;
    bool valid = true;
    bool forceKey = true;  // so the first frame of every stream is a key frame
    bool started = false;
    PixelBufferRef pending;
    double pendingPts = 0;
};

namespace h264 {

std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> b) {
    std::vector<std::span<const uint8_t>> units;
    size_t n = b.size(), i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && b[end - 1] == 0) --end;  // the zero of a 4-byte start code
                if (end > start) units.push_back(b.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX) {
        size_t end = n;
        while (end > start && b[end - 1] == 0) --end;  // trailing zero bytes of the stream
        if (end > start) units.push_back(b.subspan(start, end - start));
    }
    return units;
}

void appendUnits(Bytes& out, const std::vector<std::span<const uint8_t>>& units) {
    for (auto u : units) {
        static const uint8_t code[4] = {0, 0, 0, 1};
        out.insert(out.end(), code, code + 4);
        out.insert(out.end(), u.begin(), u.end());
    }
}

}  // namespace h264

VideoEncoder::VideoEncoder(int width, int height, int fps, int bitrate, const char* preset)
    : width_(evenSize(width)), height_(evenSize(height)), box_(std::make_shared<Mailbox>()) {
    H264Settings s;
    s.width = width_;
    s.height = height_;
    s.fps = fps > 0 ? fps : 30;  // a rate of 0 or below must not reach the rate control
    s.bitrate = bitrate;
    if (preset) s.preset = preset;
    auto opened = H264Codec::open(s);
    if (!opened) {
        const int code = opened.error().code;
        throw Error(kDomain, code, "Could not create H.264 encoder (" + std::to_string(code) + ")");
    }
    codec_ = std::move(opened).value();
    lowLatency_ = codec_->lowLatency();
}

VideoEncoder::~VideoEncoder() {
    invalidate();
    std::thread thread;
    {
        std::lock_guard g(box_->lock);
        thread.swap(thread_);
    }
    if (!thread.joinable()) return;
    // The encoder thread drops the last reference when an output callback lets go of the
    // encoder: it cannot wait for itself, and it ends at once on the invalid mailbox.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void VideoEncoder::encode(const PixelBufferRef& pixelBuffer, double pts) {
    if (!pixelBuffer) return;
    std::unique_lock g(box_->lock);
    if (!box_->valid) return;
    if (!box_->started) {
        box_->started = true;
        thread_ = std::thread(run, weak_from_this(), box_);
    }
    if (box_->pending) replaced_.fetch_add(1);
    box_->pending = pixelBuffer;
    box_->pendingPts = pts;
    g.unlock();
    box_->wake.notify_one();
}

void VideoEncoder::requestKeyFrame() {
    std::lock_guard g(box_->lock);
    box_->forceKey = true;
}

void VideoEncoder::invalidate() {
    {
        std::lock_guard g(box_->lock);
        box_->valid = false;
        box_->pending.reset();
    }
    box_->wake.notify_all();
}

// The encoder thread: holds the mailbox, and the encoder only while it encodes, so releasing
// the encoder (even from its own output callback) ends the thread cleanly.
void VideoEncoder::run(std::weak_ptr<VideoEncoder> weak, std::shared_ptr<Mailbox> box) {
    nameThisThread("video.encode");
    for (;;) {
        PixelBufferRef frame;
        double pts;
        bool key;
        {
            std::unique_lock g(box->lock);
            box->wake.wait(g, [&] { return !box->valid || box->pending; });
            if (!box->valid) return;
            frame = std::move(box->pending);
            pts = box->pendingPts;
            key = box->forceKey;
            box->forceKey = false;
        }
        auto self = weak.lock();
        if (!self) return;
        self->encodeOne(frame, pts, key);
    }
}

void VideoEncoder::encodeOne(const PixelBufferRef& frame, double pts, bool forceKey) {
    // The library wants strictly increasing integer time stamps.
    int64_t us = std::llround(pts * 1e6);
    if (us <= lastUs_) us = lastUs_ + 1;
    lastUs_ = us;

    // The same picture again (the refresh of a still screen) lets the library skip every
    // block without looking at it: most of the cost of a still screen. A picture whose writer
    // noted where it differs from the one encoded last lets it skip the blocks that did not.
    const uint64_t version = frame->version();
    const bool unchanged = version == lastVersion_;
    const uint8_t* changed = unchanged ? nullptr : frame->changedBlocksSince(lastVersion_);
    bool delivered = false, deliveredKey = false;
    bool ok = codec_->encode(*frame, us, forceKey, unchanged, [&](const H264Codec::Packet& p) {
        auto units = h264::nalUnits(p.data);
        bool hasSps = false, hasPicture = false;
        for (auto u : units) {
            int t = h264::nalType(u);
            if (t == 7) sps_.assign(u.begin(), u.end()), hasSps = true;
            if (t == 8) pps_.assign(u.begin(), u.end());
            if (t >= 1 && t <= 5) hasPicture = true;
        }
        if (!hasPicture) return;  // never hand on a frame without a picture
        Bytes out;
        out.reserve(p.data.size() + units.size() + 16);
        if (p.key && !hasSps && !sps_.empty() && !pps_.empty()) {
            // Every key frame must carry its parameter sets, whatever the library did.
            h264::appendUnits(out, {std::span<const uint8_t>(sps_), std::span<const uint8_t>(pps_)});
        }
        h264::appendUnits(out, units);
        delivered = true;
        deliveredKey = deliveredKey || p.key;
        {
            std::lock_guard g(box_->lock);
            if (!box_->valid) return;
        }
        if (onFrame) onFrame(std::move(out), p.key, pts);
    }, changed);
    lastVersion_ = ok ? version : 0;
    if (forceKey && (!ok || !delivered || !deliveredKey)) {
        // The asked key frame did not come out: the next frame must be one.
        std::lock_guard g(box_->lock);
        box_->forceKey = true;
    }
}

}  // namespace mira
