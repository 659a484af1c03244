#pragma once
// Uncompressed video frames. A frame is an NV12 picture (BT.709, video range): a full-size
// luma plane followed by a half-size plane of interleaved Cb/Cr. Frames come from a pool and
// go back to it when the last reference is dropped, so the frame path allocates nothing once
// the pool is warm and hands frames on by reference, never by copy.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mira {

class PixelBufferPool;

class PixelBuffer {
public:
    int width() const { return width_; }
    int height() const { return height_; }
    // Plane 0: luma, `height` rows. Plane 1: interleaved Cb/Cr, `height / 2` rows. Writable
    // access counts as a change of the picture.
    uint8_t* plane(int i) {
        version_ = nextVersion();
        return i == 0 ? luma_ : chroma_;
    }
    const uint8_t* plane(int i) const { return i == 0 ? luma_ : chroma_; }
    int stride(int i) const { return i == 0 ? lumaStride_ : chromaStride_; }

    // Fills the whole picture with one colour (Y', Cb, Cr).
    void fill(uint8_t y, uint8_t cb, uint8_t cr);

    // Differs from every other buffer's and from this one's before its last writable access or
    // hand-out from the pool: equal versions mean the very same picture.
    uint64_t version() const { return version_; }

    // The 16x16 blocks in which this picture differs from the picture of version `base`, as its
    // writer noted them: one byte per block, rows of (width + 15) / 16 from the top, non-zero
    // where it differs. Null unless noted against `base` and not written since.
    const uint8_t* changedBlocksSince(uint64_t base) const {
        return base != 0 && base == changesBase_ && changesAt_ == version_ ? changes_.data() : nullptr;
    }
    // For the writer: a zeroed map to mark while writing the picture, then noteChangesSince()
    // once the picture is written.
    uint8_t* startChangeMap();
    void noteChangesSince(uint64_t base) {
        changesBase_ = base;
        changesAt_ = version_;
    }

private:
    friend class PixelBufferPool;
    PixelBuffer(int width, int height);
    int width_, height_;
    int lumaStride_, chromaStride_;
    std::vector<uint8_t> storage_;
    uint8_t* luma_ = nullptr;
    uint8_t* chroma_ = nullptr;
    uint64_t version_ = 0;
    std::vector<uint8_t> changes_;
    uint64_t changesBase_ = 0, changesAt_ = 0;
    static uint64_t nextVersion();
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Hands out buffers of one size; a released buffer returns to the pool for reuse. Thread-safe.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Width and height are rounded down to even numbers (at least 2).
    static std::shared_ptr<PixelBufferPool> make(int width, int height);
    // A free buffer (its content is whatever it held before), or a new one.
    PixelBufferRef get();
    int width() const { return width_; }
    int height() const { return height_; }
    // Buffers made so far (in use or free).
    size_t allocated() const;

private:
    PixelBufferPool(int width, int height) : width_(width), height_(height) {}
    void recycle(PixelBuffer* buffer);
    int width_, height_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<PixelBuffer>> free_;
    size_t allocated_ = 0;
};

// Rounds a frame dimension down to an even number of at least 2 (4:2:0 needs even sizes).
inline int evenSize(int v) { return v < 2 ? 2 : (v & ~1); }

}  // namespace mira
