#pragma once
// Sample-rate conversion of interleaved stereo float on libswresample, high quality and low
// delay. The converter keeps its filter history across calls; it is never flushed by convert().
#include <memory>

namespace mira {

class SampleRateConverter {
public:
    // nullptr when the rates are not usable or the library refuses them.
    static std::unique_ptr<SampleRateConverter> make(double from, double to);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Converts `frames` stereo frames from `in` (may be 0) into at most `capacity` frames at
    // `out`; input that does not fit stays buffered for the next call. Frames written, or a
    // negative status.
    int convert(const float* in, int frames, float* out, int capacity);
    // Seconds that the next input frame waits before it comes out: the next output frame is
    // that much older than the next input frame.
    double delay() const;

private:
    struct Impl;
    explicit SampleRateConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mira
