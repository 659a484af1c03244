#pragma once
// A producer of uncompressed video frames stamped with the host clock.
#include <functional>
#include <optional>

#include "Platform/Codec/PixelBuffer.h"
#include "Platform/Runtime/Error.h"

namespace mira {

class FrameSource {
public:
    // Receives each frame and its host-clock time in seconds, on the source's own queue.
    using FrameHandler = std::function<void(const PixelBufferRef& pixelBuffer, double hostTimeSeconds)>;
    // Absent error = started.
    using Completion = std::function<void(std::optional<Error> error)>;

    virtual ~FrameSource() = default;

    FrameHandler onFrame;

    // Frame size in pixels (rounded down to even numbers) and frames per second.
    virtual void start(int width, int height, int fps, Completion completion) = 0;
    virtual void stop() = 0;
};

}  // namespace mira
