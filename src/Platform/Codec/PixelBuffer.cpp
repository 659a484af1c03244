/*
 * Lays out each NV12 picture in one aligned allocation and reuses the buffers through a pool.
 * get() takes a free buffer or builds one, stamps it with a fresh version and wraps it in a shared
 * pointer whose deleter leads to recycle(). The pool's lock guards the free list and the count,
 * not the pixels.
 */
#include "Platform/Codec/PixelBuffer.h"

#include <atomic>
#include <cstring>

namespace mira {

namespace {
constexpr size_t kAlign = 64;  // row and plane alignment for the SIMD paths of the scaler and codec
size_t alignUp(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

uint64_t PixelBuffer::nextVersion() {
    // The first version is 1, so 0 stays free to mean "no base" in changedBlocksSince().
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

PixelBuffer::PixelBuffer(int width, int height) : width_(width), height_(height) {
    lumaStride_ = int(alignUp(size_t(width)));
    chromaStride_ = lumaStride_;
    size_t lumaSize = alignUp(size_t(lumaStride_) * size_t(height));
    size_t chromaSize = alignUp(size_t(chromaStride_) * size_t(height / 2));
    // The extra kAlign bytes leave room to shift the planes by up to 63 bytes to an aligned start.
    storage_.resize(lumaSize + chromaSize + kAlign);
    auto base = reinterpret_cast<uintptr_t>(storage_.data());
    luma_ = storage_.data() + (alignUp(base) - base);
    chroma_ = luma_ + lumaSize;
}

void PixelBuffer::fill(uint8_t y, uint8_t cb, uint8_t cr) {
    version_ = nextVersion();
    for (int r = 0; r < height_; ++r) std::memset(luma_ + size_t(r) * lumaStride_, y, size_t(width_));
    for (int r = 0; r < height_ / 2; ++r) {
        uint8_t* row = chroma_ + size_t(r) * chromaStride_;
        for (int c = 0; c < width_ / 2; ++c) {
            row[2 * c] = cb;
            row[2 * c + 1] = cr;
        }
    }
}

uint8_t* PixelBuffer::startChangeMap() {
    // Until noteChangesSince() runs, changedBlocksSince() then returns null instead of a
    // half-marked map.
    changesBase_ = changesAt_ = 0;
    changes_.assign(size_t((width_ + 15) / 16) * size_t((height_ + 15) / 16), 0);
    return changes_.data();
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height) {
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(evenSize(width), evenSize(height)));
}

PixelBufferRef PixelBufferPool::get() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard g(lock_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        } else {
            ++allocated_;
        }
    }
    if (!buffer) buffer.reset(new PixelBuffer(width_, height_));
    // Without a new version, a reused buffer's next content could pass for its old picture; this
    // also voids its old change map.
    buffer->version_ = PixelBuffer::nextVersion();
    // The buffer goes back to the pool when its last holder lets go; after the pool is gone it is freed.
    std::weak_ptr<PixelBufferPool> weak = weak_from_this();
    return PixelBufferRef(buffer.release(), [weak](PixelBuffer* b) {
        if (auto pool = weak.lock())
            pool->recycle(b);
        else
            delete b;
    });
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
    std::lock_guard g(lock_);
    // The newest return sits at the back, where get() takes it first.
    free_.emplace_back(buffer);
}

size_t PixelBufferPool::allocated() const {
    std::lock_guard g(lock_);
    return allocated_;
}

}  // namespace mira
