#pragma once
// libx264, set up for live streaming: zero-latency tuning, no B-frames, forced IDR frames on
// request, VBV rate control, BT.709 tags, parameter sets before every IDR frame. Input is NV12;
// output is the library's Annex B stream, one access unit per frame.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Platform/Codec/PixelBuffer.h"
#include "Platform/Runtime/Error.h"

namespace mira {

// The x264 speed preset for a picture of this size: the cheapest one that keeps the picture
// quality of desktop content and 60 fps (bench/Media/PresetChoiceBench measures the candidates).
std::string h264Preset(int width, int height);
// Slice threads for a picture of this size: a frame must be done well within 1/60 s.
int h264Threads(int width, int height);
// Threads for the rate control's look at each frame; 0: as many as the slice threads.
int h264LookaheadThreads(int width, int height);

struct H264Settings {
    int width = 0, height = 0, fps = 30, bitrate = 0;
    std::string preset;  // empty: h264Preset()
    int threads = 0;     // 0: h264Threads()
};

class H264Codec {
public:
    struct Impl;
    struct Packet {
        std::span<const uint8_t> data;  // Annex B
        bool key = false;
        int64_t pts = 0;
    };

    static constexpr const char* kDomain = "H264Codec";

    // The error's code is -EINVAL when the library does not take the settings.
    static Result<std::unique_ptr<H264Codec>> open(const H264Settings& settings);
    ~H264Codec();

    // Zero-latency tuning is in effect.
    bool lowLatency() const;
    // Encodes one frame (pts in microseconds, strictly increasing); `out` receives what the
    // library produced for it. `unchanged`: the picture is the same as the one encoded last, so
    // its blocks may be skipped without analysis. `changedBlocks` (optional): one byte per
    // 16x16 block, zero where the picture is the same as the one encoded last. False on an
    // encoding error.
    bool encode(const PixelBuffer& frame, int64_t pts, bool forceKey, bool unchanged,
                const std::function<void(const Packet&)>& out, const uint8_t* changedBlocks = nullptr);

private:
    explicit H264Codec(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
