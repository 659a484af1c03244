#pragma once
// A video source on a PipeWire server for tests, standing in for what a compositor shares: a
// picture of two known colours (left half, right half) in shared-memory BGRx buffers, `fps`
// times a second. Each buffer is painted once, so the source itself costs next to nothing, as a
// compositor in another process would. A moving picture paints each of its eight buffers once
// with a step of a sweeping bar and a changing corner over the two colours, so that every frame
// differs from the last at the same cost. Like a resized window, it can change its size (and
// colours) mid-stream. It uses the server of $XDG_RUNTIME_DIR.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace mira::test {

class PipeWireSource {
public:
    PipeWireSource(int width, int height, uint32_t leftRgb, uint32_t rightRgb, int fps = 30, bool moving = false);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;

    // The node's id once the server has it (waits up to `seconds`); 0 when it has none.
    uint32_t nodeId(double seconds = 20);
    // Frames handed to a consumer so far.
    long framesSent() const;
    // Ends the stream, as a compositor does when the shared screen goes away.
    void stop();
    // Renegotiates the stream's format at the new size, as a compositor does when the shared
    // window is resized; frames of the new size and colours follow once the consumer took it.
    void resize(int width, int height, uint32_t leftRgb, uint32_t rightRgb);
    // Marks only this part of each buffer as the picture, without a new format, as a compositor
    // does for a window that shrank inside buffers it keeps; a width of 0 marks the whole.
    void crop(int x, int y, int width, int height);
    // The size of the format last agreed with the consumer (0 x 0 before the first).
    std::pair<int, int> negotiatedSize() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira::test
