#pragma once
// Receives a video stream from a PipeWire remote (the descriptor a portal hands out) as
// shared-memory frames of 32-bit pixels, on PipeWire's own thread. A frame is only lent: its
// pixels are valid during the call, so the receiver converts them straight from the
// compositor's buffer, with no copy of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Codec/Scaler.h"
#include "Platform/Runtime/Error.h"

namespace mira {

class PipeWireVideo {
public:
    struct Frame {
        const uint8_t* data = nullptr;
        int width = 0, height = 0, stride = 0;
        PixelOrder order = PixelOrder::bgrx;
    };
    using FrameHandler = std::function<void(const Frame& frame)>;
    // The other side ended the stream (the desktop stopped sharing, the source went away).
    using EndHandler = std::function<void(const std::string& why)>;

    static constexpr const char* kDomain = "PipeWireVideo";
    // noLoop: PipeWire's loop or context could not be made; noStream: the remote or the stream
    // could not be set up.
    enum Failure : int { noLoop = 1, noStream = 2 };

    // Takes ownership of `fd`, even when it fails.
    static Result<std::unique_ptr<PipeWireVideo>> open(int fd, uint32_t nodeId, FrameHandler onFrame,
                                                       EndHandler onEnd);
    // Stops the stream; no handler runs after it returns.
    ~PipeWireVideo();
    PipeWireVideo(const PipeWireVideo&) = delete;
    PipeWireVideo& operator=(const PipeWireVideo&) = delete;

    struct Impl;

private:
    explicit PipeWireVideo(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
