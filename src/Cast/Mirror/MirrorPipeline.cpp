/*
 * Builds the stages of a mirroring cast, joins them with callbacks, and starts and stops them. A
 * captured frame passes the gate and the sender's flow check into the encoder, whose output goes
 * to the video sender; sound takes a parallel way to its own sender over the same transport. The
 * callbacks hold weak references, so no stage keeps another or the pipeline alive. Source errors
 * and start results hop to the control queue before they touch its state. Callbacks are set after
 * make() and before start(), and stop() ends the run for good.
 */
#include "Cast/Mirror/MirrorPipeline.h"

#include <cmath>
#include <mutex>

#include "Cast/Rtp/RtpSender.h"
#include "Cast/Rtp/UdpTransport.h"
#include "Media/AudioEncoder.h"
#include "Media/ScreenCapture.h"
#include "Media/TestPattern.h"
#include "Media/VideoEncoder.h"
#include "Platform/Runtime/Log.h"

namespace mira {

namespace {

// Twice the frames of one playout buffer may be unacknowledged, within 8 to 100.
int maxUnackedFrames(int64_t delayMs, int64_t fps) {
    // 150 ms at 60 fps is 9 frames, so 18 may be in flight; 50 ms at 30 fps works out at 3 and is
    // raised to 8.
    return int(std::clamp(std::floor(double(delayMs) * double(fps) / 1000.0 * 2.0), 8.0, 100.0));
}

// The probe's bad verdict means falling back to 1080p, so it has a purpose only for a stream
// taller than that.
bool probesResolution(const MirrorSettings& settings, const MirrorPipeline::Stream& stream) {
    return !settings.testPattern && stream.size.height > 1080 && !stream.tvStatedSize;
}

}  // namespace

std::shared_ptr<MirrorPipeline> MirrorPipeline::make(const MirrorSettings& settings, const Stream& stream,
                                                     std::shared_ptr<Scheduler> scheduler,
                                                     std::shared_ptr<Queue> control,
                                                     MirrorAudioPath::Platform audioPlatform) {
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr because start() relies on weak_from_this().
    return std::shared_ptr<MirrorPipeline>(
        new MirrorPipeline(settings, stream, std::move(scheduler), std::move(control), std::move(audioPlatform)));
}

// The scheduler argument is moved into scheduler_, and clock_ is then read from the member.
// Members initialise in declaration order, so scheduler_ must stay declared ahead of clock_.
MirrorPipeline::MirrorPipeline(const MirrorSettings& settings, const Stream& stream,
                               std::shared_ptr<Scheduler> scheduler, std::shared_ptr<Queue> control,
                               MirrorAudioPath::Platform audioPlatform)
    : settings_(settings),
      stream_(stream),
      scheduler_(std::move(scheduler)),
      control_(std::move(control)),
      audioPlatform_(std::move(audioPlatform)),
      clock_(MediaClock::at(scheduler_->now(), scheduler_->wallNow())),
      statistics_(stream.size, stream.fps, probesResolution(settings, stream)) {
    using namespace MirrorStream;
    // The frame callbacks copy this clock, so they can stamp packets without a pointer to the
    // pipeline.
    const MediaClock clock = clock_;
    // A stage that throws leaves the ones before it to their destructors, which close them.
    transport_ = std::make_shared<UdpTransport>(stream.host, stream.port);
    auto sender = std::make_shared<RtpSender>(transport_, "video", stream.videoSsrc, stream.videoReceiverSsrc,
                                              stream.videoKey, stream.videoIvMask, kVideoPayloadType, clock,
                                              kVideoClockRate, maxUnackedFrames(settings.delayMs, stream.fps),
                                              scheduler_);
    // Without a receiver SSRC for audio, both audio members stay null, and the later steps test
    // them to leave sound out.
    if (stream.audioReceiverSsrc) {
        audioSender_ = std::make_shared<RtpSender>(transport_, "audio", stream.audioSsrc, *stream.audioReceiverSsrc,
                                                   stream.audioKey, stream.audioIvMask, kAudioPayloadType, clock,
                                                   kAudioClockRate, 200, scheduler_);
        audioEncoder_ = std::make_shared<AudioEncoder>(settings.audioCodec, settings.audioBitrate,
                                                       int(settings.audioFrameMs), settings.audioADTS);
        std::weak_ptr<RtpSender> weakAudio = audioSender_;
        audioEncoder_->onFrame = [weakAudio, clock](std::vector<uint8_t> packet, int64_t index, double anchor) {
            auto s = weakAudio.lock();
            if (!s) return;
            // The anchor becomes 48 kHz ticks since the clock's start: an anchor 0.5 s in gives
            // 24000, so index 480 is stamped rtpBase + 24480.
            int64_t offset = int64_t(std::round((anchor - clock.hostStart) * double(kAudioClockRate)));
            // The unsigned casts make the timestamp wrap modulo 2^32, also for a negative sum when
            // the anchor lies before the clock's start.
            s->send(std::move(packet), true, clock.rtpBase + uint32_t(uint64_t(index + offset)));
        };
    }
    auto encoder = std::make_shared<VideoEncoder>(int(stream.size.width), int(stream.size.height), int(stream.fps),
                                                  int(stream.bitrate));
    std::weak_ptr<RtpSender> weakVideo = sender;
    encoder->onFrame = [weakVideo, clock](Bytes accessUnit, bool keyframe, double pts) {
        if (auto s = weakVideo.lock()) s->send(std::move(accessUnit), keyframe, clock.rtp(pts, double(kVideoClockRate)));
    };
    std::weak_ptr<VideoEncoder> weakEncoder = encoder;
    // Requests travel back from sender to encoder. Encoder and sender refer to each other, so
    // strong pointers here would form a cycle that never frees either.
    sender->onKeyframeRequest = [weakEncoder] {
        if (auto e = weakEncoder.lock()) e->requestKeyFrame();
    };
    sender_ = sender;
    encoder_ = encoder;

    std::string audio = "off";
    if (audioSender_) {
        bool aac = settings.audioCodec == AudioEncoder::Codec::aac;
        audio = std::string(aac ? "aac" : "opus") + (settings.audioADTS ? "+adts" : "") + " " +
                std::to_string(settings.audioBitrate / 1000) + " kbps, " +
                std::to_string(aac ? 21 : settings.audioFrameMs) + " ms frames";
    }
    Log::info("Streaming " + std::to_string(stream.size.width) + "x" + std::to_string(stream.size.height) + " @" +
              std::to_string(stream.fps) + "fps, " + std::to_string(stream.bitrate / 1'000'000) + " Mbps, delay " +
              std::to_string(settings.delayMs) + " ms, audio: " + audio + ", to " + stream.host + ":" +
              std::to_string(stream.port) + ", low-latency encoder: " + (encoder_->lowLatency() ? "true" : "false"));
}

// The senders, the transport and the encoders close themselves when they go.
MirrorPipeline::~MirrorPipeline() = default;

std::shared_ptr<FrameSource> MirrorPipeline::makeSource() {
    // This return leaves capture_ null, which startSound() takes to mean that no screen capture
    // can supply sound.
    if (settings_.testPattern) return std::make_shared<TestPattern>(scheduler_);
    std::weak_ptr<MirrorPipeline> weak = weak_from_this();
    auto capture = std::make_shared<ScreenCapture>(scheduler_);
    capture->target = settings_.target;
    capture->hideNotifications = settings_.hideNotifications;
    capture->onError = [weak](const Error& error) {
        std::string text = error.localizedDescription();
        auto self = weak.lock();
        if (!self) return;
        // stopped_ belongs to the control queue, so it is tested there. The strong self keeps the
        // pipeline alive until the block has run.
        self->control_->async([self, text] {
            if (!self->stopped_ && self->onFailure) self->onFailure("Capture stopped: " + text);
        });
    };
    capture_ = capture;
    return capture;
}

void MirrorPipeline::start(std::function<void(std::optional<Error>)> started) {
    std::weak_ptr<MirrorPipeline> weak = weak_from_this();
    // The order matters: startSound() looks at capture_, which makeSource() sets, and it may
    // change the capture's sound settings, which have to be in place before source->start().
    std::shared_ptr<FrameSource> source = makeSource();
    if (audioEncoder_) startSound();
    source->onFrame = [weak](const PixelBufferRef& buffer, double t) {
        if (auto self = weak.lock()) self->submit(buffer, t);
    };
    source_ = source;
    source->start(int(stream_.size.width), int(stream_.size.height), int(stream_.fps),
                  [weak, started = std::move(started)](std::optional<Error> error) {
                      auto self = weak.lock();
                      // If the pipeline is gone by now, `started` is not called at all.
                      if (!self) return;
                      self->control_->async([self, error, started] {
                          if (self->stopped_) return;  // ended while the source was starting
                          if (!error) self->startTimers();
                          started(error);
                      });
                  });
}

// The tap first, else the screen capture's own sound.
void MirrorPipeline::startSound() {
    std::weak_ptr<MirrorPipeline> weak = weak_from_this();
    // One source feeds the encoder at a time; the lock covers the moment of a switch.
    auto feedLock = std::make_shared<std::mutex>();
    std::weak_ptr<AudioEncoder> weakEncoder = audioEncoder_;
    // Tap and capture get copies of this function, yet all copies share one mutex through the
    // shared_ptr, so their appends cannot overlap.
    MirrorAudioPath::Feed feed = [weakEncoder, feedLock](std::span<const float> samples, double time) {
        auto e = weakEncoder.lock();
        if (!e) return;
        std::lock_guard lock(*feedLock);
        e->appendInterleaved(samples, time);
    };
    audioPath_ = MirrorAudioPath::make(control_, audioPlatform_, settings_.muteMac, feed);
    audioPath_->onPermissionNeeded = [weak](bool waiting) {
        auto self = weak.lock();
        if (self && self->onAudioPermissionNeeded) self->onAudioPermissionNeeded(waiting);
    };
    if (capture_) {
        std::weak_ptr<ScreenCapture> weakCapture = capture_;
        // These two serve a later switch, when the capture is already running; its sound from the
        // start is set up further down instead.
        audioPath_->setCaptureSound({
            [weakCapture](MirrorAudioPath::Feed f) {
                if (auto c = weakCapture.lock())
                    c->enableAudio([f](std::span<const float> samples, double time) { f(samples, time); });
            },
            [weakCapture] {
                if (auto c = weakCapture.lock()) c->disableAudio();
            },
        });
    }
    // The capture has not started yet, so its sound is requested through its settings rather than
    // through enableAudio().
    if (!audioPath_->startTap()) {
        if (capture_) {
            capture_->captureAudio = true;
            capture_->onAudio = [feed](std::span<const float> samples, double time) { feed(samples, time); };
        }
        audioPath_->captureFromStart();
    }
}

// The frame gate; runs on the queue that delivers the frame.
void MirrorPipeline::submit(const PixelBufferRef& buffer, double t) {
    // Frames may arrive on any thread, hence the atomic closed_ instead of stopped_.
    if (closed_) return;
    gate_.submit(buffer, t, [this](const PixelBufferRef& b, double at) { pass(b, at); });
}

void MirrorPipeline::pass(const PixelBufferRef& buffer, double t) {
    // Checked again because refreshed frames come here without passing submit(), and stop() may
    // have run since the first check.
    if (closed_) return;
    // The flow check comes before encoding, so a refused frame costs no encoding and leaves no gap
    // in the encoded sequence.
    if (sender_->canAcceptFrame())
        encoder_->encode(buffer, t);
    else
        dropped_ += 1;
}

void MirrorPipeline::startTimers() {
    std::weak_ptr<MirrorPipeline> weak = weak_from_this();
    refreshQueue_ = scheduler_->makeQueue("refresh", Priority::userInteractive);
    // A refresh can hand a frame to pass() just as the source can, so it too is subject to the
    // flow limit and may count as dropped.
    refreshTimer_ = Timer::repeating(refreshQueue_, kRefreshInterval, [weak] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->gate_.refresh(self->scheduler_->now(), [&self](const PixelBufferRef& b, double at) { self->pass(b, at); });
    });
    // This timer runs on the control queue because logStats() uses statistics_ and stopped_, which
    // have no lock.
    statsTimer_ = Timer::repeating(control_, kStatsInterval, [weak] {
        if (auto self = weak.lock()) self->logStats();
    });
}

void MirrorPipeline::logStats() {
    // A tick already queued when stop() ran ends here and reports nothing.
    if (stopped_) return;
    RtpStats video = sender_->stats();
    std::optional<RtpStats> audio;
    if (audioSender_) audio = audioSender_->stats();
    MirrorStatistics::Run run = statistics_.next(video, audio, dropped_.load());
    Log::info(run.lines.video);
    if (onStats) onStats(run.lines.live);
    // Arrives at most once per pipeline, since the probe latches after its first verdict.
    if (run.verdict) {
        Log::info(run.verdict->logLine);
        if (onResolutionVerdict) onResolutionVerdict(run.verdict->keepsUp);
    }
    if (run.lines.audio) Log::info(*run.lines.audio);
}

void MirrorPipeline::stop() {
    if (stopped_) return;
    // Both flags go up before any stage closes, so frames still arriving from other threads are
    // turned away meanwhile.
    stopped_ = true;
    closed_ = true;
    if (refreshTimer_) refreshTimer_->cancel();
    if (statsTimer_) statsTimer_->cancel();
    if (source_) source_->stop();
    if (audioPath_) audioPath_->end();
    // Called even when there is no audio path, as with a test pattern, so restoreSpeakers has to
    // be set on the platform.
    audioPlatform_.restoreSpeakers();
    // The senders close before the transport they share.
    sender_->close();
    if (audioSender_) audioSender_->close();
    transport_->close();
    encoder_->invalidate();
    source_.reset();
    gate_.clear();
}

}  // namespace mira
