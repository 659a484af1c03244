/*
 * Takes one cast from connection to end as a chain of steps on q_: begin() opens the control
 * channel, launch() asks the TV for its mirroring app, handle() waits for that app's transport and
 * sends the OFFER, and the ANSWER leads through startStreaming() to a running pipeline. Channel
 * callbacks hop onto q_ before they touch session state, so the flags that mark progress need no
 * lock. Failures, a close by the TV and stop() all meet in finish(), where the first call wins.
 * The two timeouts are never cancelled; each checks those flags when it fires.
 */
#include "Cast/Mirror/CastSession.h"

#include <cmath>
#include <mutex>
#include <random>

#include "Cast/Channel/CastChannel.h"
#include "Cast/Channel/ReceiverReplies.h"
#include "Cast/Mirror/MirrorAnswer.h"
#include "Platform/Net/Crypto.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

namespace mira {

namespace {

// Both ends are inclusive and lo must not exceed hi. The generator is one static object shared by
// all callers and is not thread-safe by itself, hence the mutex.
int64_t uniform(int64_t lo, int64_t hi) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// The copy is bounded by the source, so StreamKey must have room for all 16 bytes.
StreamKey randomKey() {
    Bytes b = Crypto::randomBytes(16);
    StreamKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Settings that no stream can be made from (the application and the caster keep within these).
std::optional<std::string> unusableSettings(const CastSession::Config& c) {
    if (c.fps < 1 || c.fps > 240) return "the frame rate must be between 1 and 240";
    // The finite test is needed because NaN compares false with everything and would pass both
    // range checks.
    if (!std::isfinite(c.bitrateMbps) || c.bitrateMbps <= 0 || c.bitrateMbps > 1000)
        return "the bit rate must be above 0 and at most 1000 Mbps";
    if (c.maxHeight < 2 || c.maxHeight > 4320) return "the height must be between 2 and 4320";
    if (c.delayMs < 0 || c.delayMs > 60000) return "the delay must be between 0 and 60000 ms";
    if (c.audioBitrate < 1 || c.audioBitrate > 1'000'000) return "the audio bit rate is out of range";
    return std::nullopt;
}

}  // namespace

std::shared_ptr<CastSession> CastSession::make(Endpoint endpoint, Config config,
                                              std::shared_ptr<Scheduler> scheduler) {
    // The constructor is private, so std::make_shared can't reach it. The object must be owned by
    // a shared_ptr, since start() and stop() call shared_from_this().
    return std::shared_ptr<CastSession>(new CastSession(std::move(endpoint), std::move(config), std::move(scheduler)));
}

// Members are initialised in the order the header declares them, so scheduler_ is ready before q_
// and audioPlatform_ use it; the parameter itself has been moved from by then. Sequence number,
// SSRCs and keys are drawn once here, because the OFFER and the pipeline must use the same values.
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

// keepAlive_ is a deliberate cycle: the session owns itself, so the caller may drop its pointer
// while casting. finish() or channelClosed() breaks it.
void CastSession::start() {
    q_->async([self = shared_from_this()] {
        self->keepAlive_ = self;
        self->begin();
    });
}

void CastSession::stop() {
    q_->async([self = shared_from_this()] {
        if (self->finished_) return;
        // STOP needs the session id from the TV's status, so a cast stopped before its app
        // appeared just ends. It is sent before finish(), which starts the countdown to closing
        // the channel.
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
    // A stop() that ran first has already set finished_, so no connection is opened.
    if (finished_ || channel_) return;  // used once
    if (auto problem = unusableSettings(config_)) {
        finish("These cast settings can't be used: " + *problem);
        return;
    }
    fps_ = config_.fps;
    // Mbps to bits per second, dropping any fraction of a bit: 12.5 becomes 12,500,000.
    bitrate_ = int64_t(config_.bitrateMbps * 1'000'000);
    double aspect = config_.testPattern ? 16.0 / 9.0 : config_.target.aspect();
    // A target without a usable shape, such as a NaN or zero aspect, is treated as 16:9 so that
    // the size calculation gets a positive ratio.
    if (!std::isfinite(aspect) || aspect <= 0) aspect = 16.0 / 9.0;
    StreamSize size = fitStreamToAspect(config_.maxHeight, aspect);
    width_ = size.width;
    height_ = size.height;

    status("Connecting\u2026");
    channel_ = CastChannel::make(endpoint_, scheduler_);
    // The session owns the channel, so its handlers hold the session weakly; strong captures would
    // form a second cycle that keepAlive_.reset() doesn't break.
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
        // The counter starts at 1 and is raised before use, so LAUNCH carries 2 and a later STOP
        // carries 3.
        requestId_ += 1;
        send(CastNamespace::receiver, std::string(CastChannel::platformReceiver), MirrorMessage::launch(requestId_));
    }
    std::weak_ptr<CastSession> weak = weak_from_this();
    q_->asyncAfter(kLaunchTimeout, [weak] {
        auto s = weak.lock();
        // A known transportId_ means the app came up in time, and the timer then does nothing.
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
    // A missing or non-string type leaves the string empty, which matches none of the named types
    // below.
    if (auto t = payload->find("type"); t != payload->end() && t->is_string()) type = t->get<std::string>();

    if (message.ns == CastNamespace::receiver) {
        if (type == "RECEIVER_STATUS") {
            ReceiverApps apps = findMirroringApp(*payload);
            // The TV may report its status repeatedly. Requiring an empty transportId_ makes the
            // first report with the app the one that connects and sends the OFFER.
            if (apps.kind == ReceiverApps::Kind::present && !transportId_ && apps.transportId) {
                transportId_ = apps.transportId;
                sessionId_ = apps.sessionId;
                if (channel_) channel_->connectTransport(*transportId_);
                sendOffer();
            } else if (apps.kind == ReceiverApps::Kind::absent && transportId_) {
                // A status without the app means closed only once the app has been seen; before
                // that it is simply still launching.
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
        // A CLOSE from any other source doesn't concern this stream and is ignored.
        if (transportId_ && *transportId_ == message.source) finish("Mirroring was closed on the TV");
    }
}

// gotAnswer_ is set for refusals too, since any ANSWER settles the wait started in sendOffer().
// The capabilities request takes the number after the OFFER's, and its reply is merely logged.
void CastSession::handleAnswer(const CastMessage& message, const nlohmann::json& payload) {
    gotAnswer_ = true;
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

// Describes the streams at full configured limits, which the ANSWER may lower later. The keys and
// masks sent here are the ones startStreaming() gives the pipeline; if they differed, the TV
// couldn't decrypt the stream.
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
    // Counted from the OFFER, not from the launch, so a slow app start doesn't use up the TV's
    // time to answer.
    q_->asyncAfter(kAnswerTimeout, [weak] {
        auto s = weak.lock();
        if (s && !s->finished_ && !s->gotAnswer_) s->finish("The TV didn't accept the stream. Restart the TV and try again.");
    });
}

void CastSession::startStreaming(const nlohmann::json& answer) {
    // Set before anything can fail, so a further ANSWER can't start a second attempt.
    pipelineBuilt_ = true;
    // Must repeat what sendOffer() offered: whether sound was included decides which stream index
    // means video.
    StreamLimits offered{config_.offersSound(), {width_, height_}, fps_, bitrate_};
    std::optional<MirrorAnswer> a = readMirrorAnswer(answer, offered);
    if (!a) {
        finish("TV sent an unusable answer");
        return;
    }
    if (a->audioRefused) Log::info("TV did not accept the audio stream");
    // The ANSWER names a UDP port but its host isn't read, so media goes to the address the
    // control channel is connected to.
    std::optional<std::string> ip = channel_ ? channel_->remoteIP() : std::nullopt;
    if (!ip) {
        finish("Unknown TV address");
        return;
    }
    // From here the fields hold the agreed values rather than the offered ones, and the "Casting"
    // status reports them.
    width_ = a->size.width;
    height_ = a->size.height;
    fps_ = a->fps;
    bitrate_ = a->bitrate;
    if (!a->screenFitLog.empty()) Log::info(a->screenFitLog);
    MirrorPipeline::Stream stream;
    stream.host = *ip;
    stream.port = a->udpPort;
    stream.size = {width_, height_};
    stream.fps = fps_;
    stream.bitrate = bitrate_;
    stream.tvStatedSize = a->tvStatedSize;
    stream.videoSsrc = ssrc_;
    stream.videoReceiverSsrc = a->videoReceiverSsrc;
    stream.videoKey = aesKey_;
    stream.videoIvMask = ivMask_;
    stream.audioReceiverSsrc = a->audioReceiverSsrc;
    stream.audioSsrc = audioSsrc_;
    stream.audioKey = audioKey_;
    stream.audioIvMask = audioIvMask_;
    buildPipeline(std::move(stream));
}

void CastSession::buildPipeline(MirrorPipeline::Stream stream) {
    try {
        // If this throws, pipeline_ stays null and finish() restores the speakers itself.
        pipeline_ = MirrorPipeline::make(config_, stream, scheduler_, q_, audioPlatform_);
    } catch (const std::exception& e) {
        finish(e.what());
        return;
    }
    // The pipeline reports on q_.
    std::weak_ptr<CastSession> weak = weak_from_this();
    // These handlers are set before start() so no early report is lost. They call the session
    // directly, without another hop.
    pipeline_->onFailure = [weak](const std::string& reason) {
        if (auto s = weak.lock()) s->finish(reason);
    };
    pipeline_->onAudioPermissionNeeded = [weak](bool waiting) {
        auto s = weak.lock();
        if (s && s->onAudioPermissionNeeded) s->onAudioPermissionNeeded(waiting);
    };
    pipeline_->onStats = [weak](const LiveStats& stats) {
        auto s = weak.lock();
        if (s && s->onStats) s->onStats(stats);
    };
    pipeline_->onResolutionVerdict = [weak](bool keepsUp) {
        auto s = weak.lock();
        if (s && s->onResolutionVerdict) s->onResolutionVerdict(keepsUp);
    };
    pipeline_->start([weak](std::optional<Error> error) {
        auto s = weak.lock();
        if (!s || s->finished_) return;  // ended while the source was starting
        if (error) {
            s->finish(error->localizedDescription());
            return;
        }
        s->status("Casting " + std::to_string(s->width_) + "\u00D7" + std::to_string(s->height_) + " at " +
                  std::to_string(s->fps_) + " fps");
        if (s->onStreaming) s->onStreaming();
    });
}

// The flag goes up before finish() so that no close is scheduled for a channel already gone. After
// an earlier finish() the call does nothing, and this is where the session lets go of itself.
void CastSession::channelClosed(const std::optional<std::string>& reason) {
    channelClosed_ = true;
    finish(reason ? reason : std::optional<std::string>("Disconnected"));
    keepAlive_.reset();  // finished, and the channel is gone: the owner decides from here
}

void CastSession::finish(const std::optional<std::string>& reason) {
    if (finished_) return;
    // Set before the pipeline is stopped, so a failure reported during the stop can't end the
    // session twice.
    finished_ = true;
    if (pipeline_)
        pipeline_->stop();  // gives the speakers back too
    else
        audioPlatform_.restoreSpeakers();
    if (reason) Log::info("Session ended: " + *reason);
    if (channel_ && !channelClosed_) {
        // The timers hold the channel, not the session. A pending STOP gets 0.3 s before the
        // flushing close, and the forced close follows at 5.3 s. keepAlive_ stays until the
        // channel reports that it closed.
        std::shared_ptr<CastChannel> channel = channel_;
        q_->asyncAfter(kChannelCloseDelay, [channel] { channel->closeAfterFlush(); });
        // A TV that never completes the flush must not keep the session alive for ever.
        q_->asyncAfter(kChannelCloseDelay + 5.0, [channel] { channel->close(); });
    } else {
        // No close report will follow, so the self-reference goes now. The object survives this
        // line because the queued work or callback that led here holds its own strong pointer.
        keepAlive_.reset();
    }
    // An empty reason means stop() was called; other endings carry a text.
    if (onEnded) onEnded(reason);
}

}  // namespace mira
