#pragma once
// Turns a 32-bit BGRX (or RGBX) picture into an NV12 frame (BT.709, video range), keeping its
// shape: what the frame has beyond the picture stays black (letterbox/pillarbox). The colours are
// converted in one pass at the picture's size; libswscale then scales them if the sizes differ
// (a picture of odd size it scales straight from RGB).
#include <cstdint>
#include <memory>

#include "Platform/Codec/PixelBuffer.h"
#include "Platform/Codec/PixelConvert.h"

namespace mira {

struct ScalerFit {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScalerFit&) const = default;
};

class Scaler {
public:
    // `threads` > 1 splits the work of large frames: the conversion in bands (the caller takes
    // one, threads of the scaler's own the others), and libswscale's scaling.
    explicit Scaler(int threads = 1);
    ~Scaler();

    // Where a srcW x srcH picture goes inside a dstW x dstH frame: as large as fits with its
    // aspect kept, centred, on even coordinates and sizes.
    static ScalerFit fit(int srcW, int srcH, int dstW, int dstH);

    // False when the conversion cannot be set up (then dst is left as it was).
    bool convert(const uint8_t* pixels, int srcW, int srcH, int srcStride, PixelBuffer& dst,
                 PixelOrder order = PixelOrder::bgrx);
    // The same, and when the frame this call converted before has dst's size and the picture
    // fills dst unscaled, dst notes the 16x16 blocks in which it differs from that frame
    // (PixelBuffer::changedBlocksSince). Keeps a reference to dst until the next call.
    bool convert(const uint8_t* pixels, int srcW, int srcH, int srcStride, const PixelBufferRef& dst,
                 PixelOrder order = PixelOrder::bgrx);

private:
    bool convert(const uint8_t* pixels, int srcW, int srcH, int srcStride, PixelBuffer& dst, PixelOrder order,
                 const PixelBuffer* previous);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
