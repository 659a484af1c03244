#include "Platform/Codec/H264Codec.h"

#include <algorithm>
#include <cerrno>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace mira {

// Measured on text, scrolling and video in a window from 720p to 2160p at 60 fps and 10 Mbps:
// the fastest preset also gave the best PSNR of the four fastest and, at up to 1440p, an SSIM
// as good (no adaptive quantisation or deblocking to soften text edges), for less CPU.
std::string h264Preset(int, int) { return "ultrafast"; }

int h264Threads(int width, int height) { return (long long)width * height > 1280LL * 720 ? 4 : 2; }

// Up to 1080p the rate control's look at each frame is too small to share out: handing it to
// the other threads cost 10 % more CPU per frame and no less delay. At 2160p sharing it keeps
// the delay down.
int h264LookaheadThreads(int width, int height) { return (long long)width * height > 1920LL * 1080 ? 0 : 1; }

struct H264Codec::Impl {
    x264_t* encoder = nullptr;
    int width = 0, height = 0;
    bool lowLatency = false;
    // One flag per macroblock, all "unchanged": handed to the library with a picture that is
    // the same as the one before, so it skips those blocks without analysing them.
    std::vector<uint8_t> unchanged;
    std::vector<uint8_t> blockFlags;  // per picture, from the blocks its writer saw change

    ~Impl() {
        if (encoder) x264_encoder_close(encoder);
    }
};

namespace {
// The library's settings for one attempt; false when the preset or tuning is unknown.
bool settingsFor(const H264Settings& s, bool zeroLatency, x264_param_t& p) {
    std::string preset = !s.preset.empty() ? s.preset : h264Preset(s.width, s.height);
    if (x264_param_default_preset(&p, preset.c_str(), zeroLatency ? "zerolatency" : nullptr) < 0) return false;
    int fps = std::max(1, s.fps);
    p.i_log_level = X264_LOG_ERROR;  // its chatter (capabilities, closing statistics) stays out
    p.i_csp = X264_CSP_NV12;
    p.i_width = s.width;
    p.i_height = s.height;
    p.i_fps_num = uint32_t(fps);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;  // time stamps in microseconds of host time
    p.i_timebase_den = 1000000;
    p.i_keyint_max = fps * 10;  // a key frame at least every 10 s
    p.i_bframe = 0;             // decoding order = presentation order
    if (s.bitrate > 0) {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = s.bitrate / 1000;
        p.rc.i_vbv_max_bitrate = s.bitrate / 1000;
        p.rc.i_vbv_buffer_size = std::max(s.bitrate / 2, 200000) / 1000;
    }
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.i_threads = s.threads > 0 ? s.threads : h264Threads(s.width, s.height);
    p.analyse.b_psnr = 0;
    p.analyse.b_mb_info = 1;
    p.i_lookahead_threads = h264LookaheadThreads(s.width, s.height);
    // Parameter sets before every IDR frame (in the stream). The 8x8 transform keeps the
    // stream High profile: the fastest preset leaves it out and would make it Constrained
    // Baseline; the others use it anyway.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.analyse.b_transform_8x8 = 1;
    return x264_param_apply_profile(&p, "high") == 0;
}
}  // namespace

Result<std::unique_ptr<H264Codec>> H264Codec::open(const H264Settings& s) {
    // The largest picture any H.264 level allows (139264 macroblocks, at most 1055 across or
    // down); the library would try to allocate for a larger one before it fails.
    const long long across = (s.width + 15) / 16, down = (s.height + 15) / 16, blocks = across * down;
    if (s.width < 2 || s.height < 2 || across > 1055 || down > 1055 || blocks > 139264)
        return Error(kDomain, -EINVAL, "no H.264 level allows a picture of this size");
    auto impl = std::make_unique<Impl>();
    x264_param_t p;
    bool zeroLatency = settingsFor(s, true, p);
    if (zeroLatency) impl->encoder = x264_encoder_open(&p);
    impl->lowLatency = impl->encoder != nullptr;
    if (!impl->encoder && settingsFor(s, false, p)) impl->encoder = x264_encoder_open(&p);
    if (!impl->encoder) return Error(kDomain, -EINVAL, "the encoder does not take these settings");
    impl->width = s.width;
    impl->height = s.height;
    impl->unchanged.assign(size_t(blocks), X264_MBINFO_CONSTANT);
    impl->blockFlags.assign(size_t(blocks), 0);
    return std::unique_ptr<H264Codec>(new H264Codec(std::move(impl)));
}

H264Codec::H264Codec(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Codec::~H264Codec() = default;

bool H264Codec::lowLatency() const { return impl_->lowLatency; }

bool H264Codec::encode(const PixelBuffer& in, int64_t pts, bool forceKey, bool unchanged,
                       const std::function<void(const Packet&)>& out, const uint8_t* changedBlocks) {
    if (in.width() != impl_->width || in.height() != impl_->height) return false;
    // The library copies the picture into its own frames while encoding: ours is only read.
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
        pic.img.plane[i] = const_cast<uint8_t*>(in.plane(i));
        pic.img.i_stride[i] = in.stride(i);
    }
    pic.i_pts = pts;
    pic.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // The flags are only read, and live as long as the encoder. With slice threads only and no
    // look-ahead the library is done with a picture when it returns, so one array serves all.
    if (unchanged) {
        pic.prop.mb_info = impl_->unchanged.data();
    } else if (changedBlocks) {
        for (size_t i = 0; i < impl_->blockFlags.size(); ++i)
            impl_->blockFlags[i] = changedBlocks[i] ? 0 : X264_MBINFO_CONSTANT;
        pic.prop.mb_info = impl_->blockFlags.data();
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t done;
    int size = x264_encoder_encode(impl_->encoder, &nals, &count, &pic, &done);
    if (size < 0) return false;
    // In Annex B form the units of one picture follow each other in one block.
    if (size > 0 && count > 0)
        out(Packet{{nals[0].p_payload, size_t(size)}, done.b_keyframe != 0, done.i_pts});
    return true;
}

}  // namespace mira
