#pragma once
// H.264 encoder for a live stream: no B-frames, key frames on request, a bounded key-frame
// distance, BT.709 tags, rate control at the asked bit rate. Output is Annex B with a 4-byte
// start code before every NAL unit and SPS + PPS in front of every key frame.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "Platform/Codec/PixelBuffer.h"
#include "Platform/Runtime/Error.h"
#include "Support/Util.h"

namespace mira {

class H264Codec;

class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
public:
    // One access unit, whether it is a key frame, and the presentation time given to encode().
    using FrameHandler = std::function<void(Bytes accessUnit, bool keyframe, double pts)>;

    static constexpr const char* kDomain = "VideoEncoder";

    // Sizes are rounded down to even numbers. Throws Error (domain "VideoEncoder") when the
    // encoder cannot be created. `preset` overrides the speed preset chosen from the size.
    VideoEncoder(int width, int height, int fps, int bitrate, const char* preset = nullptr);
    ~VideoEncoder();  // invalidates, and joins the encoder thread

    FrameHandler onFrame;  // called on the encoder's own thread

    // Submits one frame (host-clock seconds). Returns at once; the frame is encoded on the
    // encoder's thread. When frames arrive faster than they are encoded, the newest waiting
    // frame replaces an older one that has not started yet.
    void encode(const PixelBufferRef& pixelBuffer, double pts);
    // The next encoded frame is a key frame (a picture-loss indication from the TV).
    void requestKeyFrame();
    // Final: stops the encoder thread; later encode() calls do nothing. The object must be
    // owned by a std::shared_ptr (its thread holds it weakly).
    void invalidate();

    bool lowLatency() const { return lowLatency_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Frames replaced before they were encoded (for statistics and tests).
    long replaced() const { return replaced_.load(); }

    struct Mailbox;

private:
    static void run(std::weak_ptr<VideoEncoder> weak, std::shared_ptr<Mailbox> box);
    void encodeOne(const PixelBufferRef& frame, double pts, bool forceKey);

    int width_, height_;
    bool lowLatency_ = false;
    std::unique_ptr<H264Codec> codec_;     // used only on the encoder thread
    std::shared_ptr<Mailbox> box_;         // the frame waiting to be encoded, the key-frame flag
    std::atomic<long> replaced_{0};
    std::thread thread_;  // started by the first frame, under the mailbox's lock
    // Encoder-thread state: parameter sets seen last, recent time stamps.
    Bytes sps_, pps_;
    int64_t lastUs_ = INT64_MIN;
    uint64_t lastVersion_ = 0;  // of the picture encoded last: a still screen's refresh repeats it
};

namespace h264 {
// The NAL units of an Annex B stream with 3- or 4-byte start codes, without the start codes.
std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> annexB);
inline int nalType(std::span<const uint8_t> unit) { return unit.empty() ? -1 : unit[0] & 0x1f; }
// Appends every unit behind 00 00 00 01.
void appendUnits(Bytes& out, const std::vector<std::span<const uint8_t>>& units);
}  // namespace h264

}  // namespace mira
