#pragma once
// Turns a 32-bit RGB picture into NV12 (BT.709, video range) in one pass over its rows, with
// each 2x2 block's chroma the average of its four pixels. No scaling: the picture and the
// frame area are the same size.
#include <cstdint>

namespace mira {

// Byte order of 32-bit pixels in memory; the fourth byte is ignored.
enum class PixelOrder { bgrx, rgbx };

struct NV12Planes {
    uint8_t* luma;
    int lumaStride;
    uint8_t* chroma;  // interleaved Cb/Cr, one pair per 2x2 block
    int chromaStride;
};

// `width` and `height` must be even and positive; `stride` is in bytes. Reads exactly
// width * 4 bytes of each source row and writes exactly `width` bytes of each plane row.
void convertToNV12(const uint8_t* pixels, int width, int height, int stride, PixelOrder order, const NV12Planes& dst);

}  // namespace mira
