#include "Platform/Codec/Resample.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace mira {

struct SampleRateConverter::Impl {
    SwrContext* swr = nullptr;
    ~Impl() { swr_free(&swr); }
};

SampleRateConverter::SampleRateConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SampleRateConverter::~SampleRateConverter() = default;

std::unique_ptr<SampleRateConverter> SampleRateConverter::make(double from, double to) {
    // swresample works in whole hertz; anything outside audio rates is a caller's mistake.
    auto valid = [](double r) { return std::isfinite(r) && r >= 1000 && r <= 768000; };
    if (!valid(from) || !valid(to)) return nullptr;
    auto impl = std::make_unique<Impl>();
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&impl->swr, &stereo, AV_SAMPLE_FMT_FLT, int(std::lround(to)), &stereo,
                            AV_SAMPLE_FMT_FLT, int(std::lround(from)), 0, nullptr) < 0)
        return nullptr;
    // The native engine with a 64-tap filter: about 115 dB clean at under a millisecond of
    // delay. soxr is as clean but holds 15-20 ms, which the TV would hear as lag.
    av_opt_set_int(impl->swr, "resampler", SWR_ENGINE_SWR, 0);
    av_opt_set_int(impl->swr, "filter_size", 64, 0);
    if (swr_init(impl->swr) < 0) return nullptr;
    return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(std::move(impl)));
}

int SampleRateConverter::convert(const float* in, int frames, float* out, int capacity) {
    // A null input would make swresample drain its history; pass an empty block instead.
    static const float none[2] = {0, 0};
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in && frames > 0 ? in : none)};
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out)};
    return swr_convert(impl_->swr, outPlanes, capacity, inPlanes, frames > 0 ? frames : 0);
}

double SampleRateConverter::delay() const { return double(swr_get_delay(impl_->swr, 1'000'000'000)) * 1e-9; }

}  // namespace mira
