/*
 * Drives one cast as a chain of steps on the session's queue: check the settings, open the control
 * channel, launch the receiver app, send an offer, and build the media pipeline from the answer.
 * Channel messages and closes, watchdogs and source results are posted to that queue, so the
 * session state needs no lock. Frames take another path: the source's own thread calls submit(),
 * which goes through the gate to pass() and the encoder, whose output goes to the RTP sender. That
 * path reads the atomic ended_ instead of finished_. Failures, a stop and a closed channel all
 * lead to finish(), which acts once and tears things down in a fixed order.
 */
#include "Cast/CastSession.h"

#include <cmath>
#include <cstdlib>
#include <random>

#include "Cast/CastChannel.h"
#include "Cast/MirrorAnswer.h"
#include "Cast/MirrorConfig.h"
#include "Cast/MirrorControl.h"
#include "Cast/UdpTransport.h"
#include "Media/ScreenCapture.h"
#include "Media/TestPattern.h"
#include "Media/VideoEncoder.h"
#include "Platform/Crypto.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace mira {

namespace {

// Both ends are included. The generator is shared by all sessions in the process, and sessions may
// be made on different threads, hence the lock.
int64_t uniform(int64_t lo, int64_t hi) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// std::copy does no bounds check, so StreamKey must have room for the 16 bytes requested here.
StreamKey randomKey() {
    Bytes b = Crypto::randomBytes(16);
    StreamKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Settings that no stream can be made from (the application and the caster keep within these).
std::optional<std::string> unusableSettings(const CastSession::Config& c) {
    if (c.fps < 1 || c.fps > 240) return "the frame rate must be between 1 and 240";
    // The finite test is needed because NaN compares false both ways and would pass the two range
    // checks.
    if (!std::isfinite(c.bitrateMbps) || c.bitrateMbps <= 0 || c.bitrateMbps > 1000)
        return "the bit rate must be above 0 and at most 1000 Mbps";
    if (c.maxHeight < 2 || c.maxHeight > 4320) return "the height must be between 2 and 4320";
    if (c.delayMs < 0 || c.delayMs > 60000) return "the delay must be between 0 and 60000 ms";
    if (c.audioBitrate < 1 || c.audioBitrate > 1'000'000) return "the audio bit rate is out of range";
    return std::nullopt;
}

}  // namespace

CastSession::Config::Config()
    : audioFrameMs(MirrorEnvironment::audioFrameMs(std::getenv("MIRAVELLON_OPUS_MS"))),
      audioCodec(MirrorEnvironment::aacCodec(std::getenv("MIRAVELLON_AUDIO_CODEC")) ? AudioEncoder::Codec::aac
                                                                                     : AudioEncoder::Codec::opus),
      audioADTS(MirrorEnvironment::adts(std::getenv("MIRAVELLON_AAC_ADTS"))) {}

// The object must be owned by a shared_ptr from the outset, since start() and stop() call
// shared_from_this(). The private constructor rules out make_shared.
std::shared_ptr<CastSession> CastSession::make(Endpoint endpoint, Config config,
                                              std::shared_ptr<Scheduler> scheduler) {
    return std::shared_ptr<CastSession>(new CastSession(std::move(endpoint), std::move(config), std::move(scheduler)));
}

// Members are initialised in the order of their declaration, so scheduler_ is ready when q_ and
// audioPlatform_ use it. Each session draws its own keys and masks, separate for picture and
// sound, and its own stream ids from two configured ranges.
CastSession::CastSession(Endpoint endpoint, Config config, std::shared_ptr<Scheduler> scheduler)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      scheduler_(std::move(scheduler)),
      q_(scheduler_->makeQueue("cast.session")),
      audioPlatform_(MirrorAudioPath::Platform::system(scheduler_)),
      offerSeq_(uniform(1000, 90000)),
      ssrc_(uint32_t(uniform(MirrorStream::kVideoSsrcLow, MirrorStream::kVideoSsrcHigh))),
      audioSsrc_(uint32_t(uniform(MirrorStream::kAudioSsrcLow, MirrorStream::kAudioSsrcHigh))),
      aesKey_(randomKey()),
      ivMask_(randomKey()),
      audioKey_(randomKey()),
      audioIvMask_(randomKey()) {}

CastSession::~CastSession() = default;

void CastSession::start() {
    q_->async([self = shared_from_this()] {
        // A deliberate cycle: the session owns itself, so it goes on running if the caller drops
        // its pointer. channelClosed() or finish() breaks the cycle; a new way to end must do so
        // too.
        self->keepAlive_ = self;
        self->begin();
    });
}

void CastSession::stop() {
    q_->async([self = shared_from_this()] {
        if (self->finished_) return;
        // There is a session id only after a status message has named the running app; before that
        // nothing can be addressed by a STOP. It is sent ahead of finish(), which leaves the
        // channel open for another 0.3 s so that the message can go out.
        if (self->sessionId_ && self->channel_) {
            self->requestId_ += 1;
            self->send(CastNamespace::receiver, std::string(CastChannel::platformReceiver),
                       MirrorMessage::stop(*self->sessionId_, self->requestId_));
        }
        self->finish(std::nullopt);
    });
}

void CastSession::status(const std::string& text) {
    Log::info(text);
    if (onStatus) onStatus(text);
}

void CastSession::send(std::string_view ns, const std::string& destination, const nlohmann::json& payload) {
    if (channel_) channel_->send(ns, destination, payload);
}

// Stream size, frame rate and bit rate, then the channel.
void CastSession::begin() {
    if (finished_ || channel_) return;  // used once
    // Checked before a connection is made, so bad settings end the session without touching the
    // TV.
    if (auto problem = unusableSettings(config_)) {
        finish("These cast settings can't be used: " + *problem);
        return;
    }
    fps_ = config_.fps;
    bitrate_ = int64_t(config_.bitrateMbps * 1'000'000);
    double aspect = config_.testPattern ? 16.0 / 9.0 : config_.target.aspect();
    // A target without a usable shape (zero, negative, infinite or NaN) is treated as 16:9, so the
    // size calculation gets a positive ratio.
    if (!std::isfinite(aspect) || aspect <= 0) aspect = 16.0 / 9.0;
    StreamSize size = fitStreamToAspect(config_.maxHeight, aspect);
    width_ = size.width;
    height_ = size.height;

    status("Connecting\u2026");
    channel_ = CastChannel::make(endpoint_, scheduler_);
    // The session owns the channel, so strong captures in the channel's callbacks would form a
    // second cycle. Each callback takes a strong pointer only to post its work to q_, as it may
    // run on the channel's queue.
    std::weak_ptr<CastSession> weak = weak_from_this();
    channel_->onMessage = [weak](const CastMessage& message) {
        if (auto s = weak.lock()) s->q_->async([s, message] { s->handle(message); });
    };
    channel_->onClose = [weak](std::optional<std::string> reason) {
        if (auto s = weak.lock()) s->q_->async([s, reason] { s->channelClosed(reason); });
    };
    channel_->start([weak] {
        if (auto s = weak.lock()) s->q_->async([s] { s->launch(); });
    });
}

void CastSession::launch() {
    if (finished_) return;
    status("Starting mirroring on the TV\u2026");
    if (channel_) {
        requestId_ += 1;
        send(CastNamespace::receiver, std::string(CastChannel::platformReceiver), MirrorMessage::launch(requestId_));
    }
    std::weak_ptr<CastSession> weak = weak_from_this();
    // Launch watchdog: handle() sets transportId_ once the app shows up, which makes this do
    // nothing. The weak pointer keeps a pending 45 s timer from holding an ended session.
    q_->asyncAfter(kLaunchTimeout, [weak] {
        auto s = weak.lock();
        if (s && !s->finished_ && !s->transportId_)
            s->finish("The TV didn't start mirroring. Close any app that's open on the TV, or restart the TV, then "
                      "try again.");
    });
}

void CastSession::handle(const CastMessage& message) {
    if (finished_) return;
    auto payload = message.json();
    if (!payload) return;
    std::string type;
    // A missing or non-string type leaves the text empty, which matches none of the named types
    // below.
    if (auto t = payload->find("type"); t != payload->end() && t->is_string()) type = t->get<std::string>();

    if (message.ns == CastNamespace::receiver) {
        if (type == "RECEIVER_STATUS") {
            ReceiverApps apps = findMirroringApp(*payload);
            // Status messages repeat, so the offer is tied to the first one that carries a
            // transport id. The virtual connection to that transport is opened before the offer is
            // sent through it.
            if (apps.kind == ReceiverApps::Kind::present && !transportId_ && apps.transportId) {
                transportId_ = apps.transportId;
                sessionId_ = apps.sessionId;
                if (channel_) channel_->connectTransport(*transportId_);
                sendOffer();
            } else if (apps.kind == ReceiverApps::Kind::absent && transportId_) {
                finish("Mirroring was closed on the TV");
            }
        } else if (type == "LAUNCH_ERROR" || type == "INVALID_REQUEST") {
            Log::info("Mirroring launch refused: " + message.payload);
            finish(launchRefusal(*payload, type));
        }
    } else if (message.ns == CastNamespace::webrtc) {
        if (type == "CAPABILITIES_RESPONSE")
            Log::info("TV capabilities: " + message.payload);
        else if (type == "ANSWER")
            handleAnswer(message, *payload);
        else
            Log::info("webrtc msg: " + message.payload);
    } else if (message.ns == CastNamespace::connection && type == "CLOSE") {
        // The source is compared so that a CLOSE from some other endpoint on the same channel does
        // not end the cast.
        if (transportId_ && *transportId_ == message.source) finish("Mirroring was closed on the TV");
    }
}

void CastSession::handleAnswer(const CastMessage& message, const nlohmann::json& payload) {
    // Set for a refusal as well: it silences the answer watchdog, and the result field then
    // decides between streaming and ending.
    gotAnswer_ = true;
    // The request uses the sequence number after the offer's. Its reply is only logged, so
    // streaming does not wait for it.
    if (transportId_ && channel_)
        send(CastNamespace::webrtc, *transportId_, MirrorMessage::getCapabilities(offerSeq_ + 1));
    Log::info("ANSWER: " + message.payload);
    if (pipelineBuilt_) {
        // One OFFER, one stream: a repeated answer changes nothing.
        Log::info("Ignoring a further ANSWER; the stream is already set up");
        return;
    }
    auto result = payload.find("result");
    auto answer = payload.find("answer");
    if (result != payload.end() && *result == "ok" && answer != payload.end() && answer->is_object())
        startStreaming(*answer);
    else
        finish(answerRejection(payload, message.payload));
}

// Offers the ids and keys drawn in the constructor and the size and rates set in begin().
// buildPipeline() uses the same ids and keys, so what the TV is told here and what the senders use
// must stay the same.
void CastSession::sendOffer() {
    status("Negotiating stream\u2026");
    OfferStreams streams;
    streams.sound = config_.offersSound();
    streams.delayMs = config_.delayMs;
    streams.ssrc = ssrc_;
    streams.aesKey = aesKey_;
    streams.ivMask = ivMask_;
    streams.fps = fps_;
    streams.bitrate = bitrate_;
    streams.size = {width_, height_};
    streams.audioSsrc = audioSsrc_;
    streams.audioKey = audioKey_;
    streams.audioIvMask = audioIvMask_;
    streams.aac = config_.audioCodec == AudioEncoder::Codec::aac;
    streams.audioBitrate = config_.audioBitrate;
    if (!transportId_) return;
    send(CastNamespace::webrtc, *transportId_, MirrorMessage::offer(offerSeq_, streams));
    std::weak_ptr<CastSession> weak = weak_from_this();
    // Answer watchdog, started with the offer: 12 s without an ANSWER of either outcome ends the
    // session.
    q_->asyncAfter(kAnswerTimeout, [weak] {
        auto s = weak.lock();
        if (s && !s->finished_ && !s->gotAnswer_) s->finish("The TV didn't accept the stream. Restart the TV and try again.");
    });
}

void CastSession::startStreaming(const nlohmann::json& answer) {
    // Set before the steps that can fail, so a further ANSWER can't start a second pipeline.
    pipelineBuilt_ = true;
    StreamLimits offered{config_.offersSound(), {width_, height_}, fps_, bitrate_};
    std::optional<MirrorAnswer> a = readMirrorAnswer(answer, offered);
    if (!a) {
        finish("TV sent an unusable answer");
        return;
    }
    if (a->audioRefused) Log::info("TV did not accept the audio stream");
    // Media goes to the address the control connection reached, on the UDP port named in the
    // answer.
    std::optional<std::string> ip = channel_ ? channel_->remoteIP() : std::nullopt;
    if (!ip) {
        finish("Unknown TV address");
        return;
    }
    // The values from the answer replace the offered ones, and the encoder, source, log and
    // statistics use these from here on.
    width_ = a->size.width;
    height_ = a->size.height;
    fps_ = a->fps;
    bitrate_ = a->bitrate;
    tvStatedSize_ = a->tvStatedSize;
    if (!a->screenFitLog.empty()) Log::info(a->screenFitLog);
    buildPipeline(*ip, a->udpPort, a->videoReceiverSsrc, a->audioReceiverSsrc);
}

void CastSession::buildPipeline(const std::string& ip, uint16_t port, uint32_t videoReceiverSsrc,
                                std::optional<uint32_t> audioReceiverSsrc) {
    // One clock serves both streams: picture and sound timestamps count from the same start, which
    // lets the receiver line them up.
    MediaClock clock = MediaClock::at(scheduler_->now(), scheduler_->wallNow());
    // Frames that may be unacknowledged: two playout delays' worth, held within 8 to 100. At 150
    // ms and 60 fps that is 150 * 60 / 1000 * 2 = 18; a delay of 0 gives 8, and 60000 ms at 60 fps
    // gives 7200, cut to 100.
    int maxUnacked = int(std::clamp(std::floor(double(config_.delayMs) * double(fps_) / 1000.0 * 2.0), 8.0, 100.0));
    try {
        transport_ = std::make_shared<UdpTransport>(ip, port);
        using namespace MirrorStream;
        auto sender = std::make_shared<RtpSender>(transport_, "video", ssrc_, videoReceiverSsrc, aesKey_, ivMask_,
                                                  kVideoPayloadType, clock, kVideoClockRate, maxUnacked, scheduler_);
        // Without an audio receiver id the audio sender and encoder stay null, and later steps
        // take that as a cast without sound.
        if (audioReceiverSsrc) {
            audioSender_ = std::make_shared<RtpSender>(transport_, "audio", audioSsrc_, *audioReceiverSsrc, audioKey_,
                                                       audioIvMask_, kAudioPayloadType, clock, kAudioClockRate, 200,
                                                       scheduler_);
            audioEncoder_ = std::make_shared<AudioEncoder>(config_.audioCodec, config_.audioBitrate,
                                                           int(config_.audioFrameMs), config_.audioADTS);
            std::weak_ptr<RtpSender> weakAudio = audioSender_;
            audioEncoder_->onFrame = [weakAudio, clock](std::vector<uint8_t> packet, int64_t index, double anchor) {
                auto s = weakAudio.lock();
                if (!s) return;
                // Converts the anchor time to a sample count from the clock's start: an anchor
                // half a second in gives half of kAudioClockRate. The packet's index is added to
                // that, and the cast to 32 bits wraps round as RTP timestamps do.
                int64_t offset = int64_t(std::round((anchor - clock.hostStart) * double(kAudioClockRate)));
                s->send(std::move(packet), true, clock.rtpBase + uint32_t(uint64_t(index + offset)));
            };
        }
        auto encoder = std::make_shared<VideoEncoder>(int(width_), int(height_), int(fps_), int(bitrate_));
        std::weak_ptr<RtpSender> weakVideo = sender;
        encoder->onFrame = [weakVideo, clock](Bytes accessUnit, bool keyframe, double pts) {
            if (auto s = weakVideo.lock()) s->send(std::move(accessUnit), keyframe, clock.rtp(pts, double(kVideoClockRate)));
        };
        // Encoder and sender call each other, so both callbacks hold weak pointers; strong ones
        // would keep the pair alive for ever.
        std::weak_ptr<VideoEncoder> weakEncoder = encoder;
        sender->onKeyframeRequest = [weakEncoder] {
            if (auto e = weakEncoder.lock()) e->requestKeyFrame();
        };
        // Published only after both objects are built and wired. The source starts later, so the
        // frame thread never sees one without the other.
        sender_ = sender;
        encoder_ = encoder;
    } catch (const std::exception& e) {
        // Something may have been made before the throw, such as the socket or the audio sender;
        // finish() closes whichever members are set. sender_ and encoder_ are still empty here.
        finish(e.what());
        return;
    }

    std::string audio = "off";
    if (audioSender_) {
        bool aac = config_.audioCodec == AudioEncoder::Codec::aac;
        audio = std::string(aac ? "aac" : "opus") + (config_.audioADTS ? "+adts" : "") + " " +
                std::to_string(config_.audioBitrate / 1000) + " kbps, " +
                std::to_string(aac ? 21 : config_.audioFrameMs) + " ms frames";
    }
    Log::info("Streaming " + std::to_string(width_) + "x" + std::to_string(height_) + " @" + std::to_string(fps_) +
              "fps, " + std::to_string(bitrate_ / 1'000'000) + " Mbps, delay " + std::to_string(config_.delayMs) +
              " ms, audio: " + audio + ", to " + ip + ":" + std::to_string(port) +
              ", low-latency encoder: " + (encoder_->lowLatency() ? "true" : "false"));
    startSource();
}

void CastSession::startSource() {
    std::weak_ptr<CastSession> weak = weak_from_this();
    std::shared_ptr<FrameSource> source;
    if (config_.testPattern) {
        source = std::make_shared<TestPattern>(scheduler_);
    } else {
        auto capture = std::make_shared<ScreenCapture>(scheduler_);
        capture->target = config_.target;
        capture->hideNotifications = config_.hideNotifications;
        // The text is copied out first, because the error is passed by reference and the posted
        // task runs later.
        capture->onError = [weak](const Error& error) {
            std::string text = error.localizedDescription();
            if (auto s = weak.lock()) s->q_->async([s, text] { s->finish("Capture stopped: " + text); });
        };
        capture_ = capture;
        source = capture;
    }
    // The encoder exists only when the TV accepted sound, so a refusal also skips the tap and
    // muting.
    if (audioEncoder_) {
        // One source feeds the encoder at a time; the lock covers the moment of a switch.
        auto feedLock = std::make_shared<std::mutex>();
        std::weak_ptr<AudioEncoder> weakEncoder = audioEncoder_;
        // The feed shares ownership of its lock, so a late sound callback can still take it after
        // this function has returned. Once the encoder is gone, samples are dropped.
        MirrorAudioPath::Feed feed = [weakEncoder, feedLock](std::span<const float> samples, double time) {
            auto e = weakEncoder.lock();
            if (!e) return;
            std::lock_guard lock(*feedLock);
            e->appendInterleaved(samples, time);
        };
        audioPath_ = MirrorAudioPath::make(q_, audioPlatform_, config_.muteMac, feed);
        audioPath_->onPermissionNeeded = [weak](bool waiting) {
            auto s = weak.lock();
            if (s && s->onAudioPermissionNeeded) s->onAudioPermissionNeeded(waiting);
        };
        // Gives the audio path a pair of functions to turn the capture's own sound on and off
        // while it runs.
        if (capture_) {
            std::weak_ptr<ScreenCapture> weakCapture = capture_;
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
        // If the tap does not start, sound comes from the screen capture instead. The flag and
        // callback are set here because source->start() comes further down.
        if (!audioPath_->startTap()) {
            if (capture_) {
                capture_->captureAudio = true;
                capture_->onAudio = [feed](std::span<const float> samples, double time) { feed(samples, time); };
            }
            audioPath_->captureFromStart();
        }
    }
    // Runs directly on the thread that delivers the frame, without a hop to q_, so a busy session
    // queue does not delay the picture.
    source->onFrame = [weak](const PixelBufferRef& buffer, double t) {
        if (auto s = weak.lock()) s->submit(buffer, t);
    };
    source_ = source;
    source->start(int(width_), int(height_), int(fps_), [weak](std::optional<Error> error) {
        auto s = weak.lock();
        if (!s) return;
        // The timers and the streaming callback wait for this result, so a source that fails to
        // start reports an end and never a running stream.
        s->q_->async([s, error] {
            if (s->finished_) return;  // ended while the source was starting
            if (error) {
                s->finish(error->localizedDescription());
                return;
            }
            s->status("Casting " + std::to_string(s->width_) + "\u00D7" + std::to_string(s->height_) + " at " +
                      std::to_string(s->fps_) + " fps");
            if (s->onStreaming) s->onStreaming();
            s->startTimers();
        });
    });
}

// The frame gate; runs on the queue that delivers the frame.
void CastSession::submit(const PixelBufferRef& buffer, double t) {
    if (ended_) return;
    gate_.submit(buffer, t, [this](const PixelBufferRef& b, double at) { pass(b, at); });
}

void CastSession::pass(const PixelBufferRef& buffer, double t) {
    if (!sender_ || !encoder_ || ended_) return;
    // When too many frames are in flight, the new one is dropped instead of queued, since a queue
    // would add delay. The count feeds the statistics and the resolution probe.
    if (sender_->canAcceptFrame())
        encoder_->encode(buffer, t);
    else
        dropped_ += 1;
}

void CastSession::startTimers() {
    std::weak_ptr<CastSession> weak = weak_from_this();
    // The refresh has its own queue, so sending a still picture again does not wait behind session
    // work. It goes through pass() and so obeys the same in-flight limit as a fresh frame.
    refreshQueue_ = scheduler_->makeQueue("refresh", Priority::userInteractive);
    refreshTimer_ = Timer::repeating(refreshQueue_, kRefreshInterval, [weak] {
        auto s = weak.lock();
        if (!s || s->ended_) return;
        s->gate_.refresh(s->scheduler_->now(), [&s](const PixelBufferRef& b, double at) { s->pass(b, at); });
    });
    statsTimer_ = Timer::repeating(q_, kStatsInterval, [weak] {
        if (auto s = weak.lock()) s->logStats();
    });
}

namespace {
SenderCounters counters(const RtpSender::Stats& s) {
    return {s.framesSent, s.bytesSent, s.retransmits, s.keyRequests, s.inFlight, s.rttMs};
}
}  // namespace

void CastSession::logStats() {
    if (!sender_ || finished_) return;
    RtpSender::Stats s = sender_->stats();
    // The first tick has no earlier reading, so it is compared with zeros and covers the time
    // since the start.
    SenderCounters now = counters(s), before = lastStats_ ? counters(*lastStats_) : SenderCounters{};
    std::optional<SenderCounters> audioNow, audioBefore;
    std::optional<RtpSender::Stats> a;
    if (audioSender_) {
        a = audioSender_->stats();
        audioNow = counters(*a);
        audioBefore = lastAudioStats_ ? counters(*lastAudioStats_) : SenderCounters{};
    }
    // Null audio pointers stand for a cast without sound.
    StatsLines lines = makeStatsLines(now, before, dropped_.load(), {width_, height_}, audioNow ? &*audioNow : nullptr,
                                      audioBefore ? &*audioBefore : nullptr);
    Log::info(lines.video);
    if (onStats) onStats(lines.live);
    // Becomes the baseline for the next tick, so each report covers about 2 s.
    lastStats_ = s;
    checkHighResolution(s, lines.live.fps);
    if (lines.audio) {
        Log::info(*lines.audio);
        lastAudioStats_ = a;
    }
}

void CastSession::checkHighResolution(const RtpSender::Stats& stats, double fpsNow) {
    // Probes only a screen cast taller than 1080 lines whose size the TV did not state itself. A
    // 2160-line stream with no stated size is probed; one of exactly 1080 is not.
    bool probing = !config_.testPattern && height_ > 1080 && !tvStatedSize_;
    auto verdict = probe_.check(probing, {width_, height_}, fps_, dropped_.load(), stats.keyRequests, fpsNow);
    if (!verdict) return;
    Log::info(verdict->logLine);
    if (onResolutionVerdict) onResolutionVerdict(verdict->keepsUp);
}

void CastSession::channelClosed(const std::optional<std::string>& reason) {
    // Set before finish() so that it schedules no close on a channel that has already gone. When
    // the session had finished earlier, finish() returns at once and the reset below is what
    // releases it.
    channelClosed_ = true;
    finish(reason ? reason : std::optional<std::string>("Disconnected"));
    keepAlive_.reset();  // finished, and the channel is gone: the owner decides from here
}

void CastSession::finish(const std::optional<std::string>& reason) {
    // The first reason wins: later errors, timeouts and closes find the flag set, so onEnded runs
    // once.
    if (finished_) return;
    finished_ = true;
    // Raised before the source is stopped, so a frame arriving during the teardown is turned away
    // in submit() or pass().
    ended_ = true;
    if (refreshTimer_) refreshTimer_->cancel();
    if (statsTimer_) statsTimer_->cancel();
    // Goes from producer to consumer: source and sound first, then the senders, then the socket
    // they write to.
    if (source_) source_->stop();
    if (audioPath_) audioPath_->end();
    // Runs even when no audio path was made, because the platform object exists from construction.
    audioPlatform_.restoreSpeakers();
    if (sender_) sender_->close();
    if (audioSender_) audioSender_->close();
    if (transport_) transport_->close();
    if (encoder_) encoder_->invalidate();
    source_.reset();
    // The gate may hold the last frame for a refresh; clearing it lets go of that buffer.
    gate_.clear();
    if (reason) Log::info("Session ended: " + *reason);
    if (channel_ && !channelClosed_) {
        // The delayed tasks hold the channel themselves. keepAlive_ stays set on this branch until
        // the channel reports its close and channelClosed() clears it.
        std::shared_ptr<CastChannel> channel = channel_;
        q_->asyncAfter(kChannelCloseDelay, [channel] { channel->closeAfterFlush(); });
        // A TV that never completes the flush must not keep the session alive for ever.
        q_->asyncAfter(kChannelCloseDelay + 5.0, [channel] { channel->close(); });
    } else {
        // No close report is still to come here, for example after refused settings, so the
        // self-reference is dropped at once. The queued task that led here still holds the
        // session, so the callback below can run.
        keepAlive_.reset();
    }
    // Comes last, so the owner hears of the end after the teardown above. An empty reason means
    // stop() was called.
    if (onEnded) onEnded(reason);
}

}  // namespace mira
