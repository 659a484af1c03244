/*
 * Plays one file on a TV, from probing to the end of playback. run picks the quality and calls
 * beginStream, which serves the file directly or starts a conversion; the first serve opens the
 * channel, and load goes out when the server listens and the TV's player is open. Replies return
 * through handle and update status_, which publish passes on. Session state belongs to the queue
 * q_: callbacks from the channel, server and transcoder hop onto it first. generation_ marks which
 * stream a callback belongs to, and finish ends the session once.
 */
#include "Cast/MediaPlayer/MediaPlayerSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "Cast/Channel/CastChannel.h"
#include "Cast/MediaPlayer/LocalFileServer.h"
#include "Cast/MediaPlayer/MediaMessages.h"
#include "Cast/MediaPlayer/MediaSubtitles.h"
#include "Media/HLSTranscoder.h"
#include "Media/SubtitleStore.h"
#include "Platform/Net/Crypto.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Files.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/NumberText.h"

namespace mira {

using nlohmann::json;
using State = MediaPlayerSession::Status::State;

std::shared_ptr<MediaPlayerSession> MediaPlayerSession::make(Endpoint endpoint, std::filesystem::path fileURL,
                                                             int audioTrack, std::optional<MediaProbe> probe,
                                                             MediaQuality quality, std::optional<std::string> tvKey,
                                                             std::vector<SubtitleTrack> subtitles,
                                                             std::optional<std::string> activeSubtitle,
                                                             double subtitleScale,
                                                             std::shared_ptr<Scheduler> scheduler) {
    // The session has to live in a shared_ptr, because its methods call weak_from_this and
    // shared_from_this.
    return std::shared_ptr<MediaPlayerSession>(new MediaPlayerSession(
        std::move(endpoint), std::move(fileURL), audioTrack, std::move(probe), quality, std::move(tvKey),
        std::move(subtitles), std::move(activeSubtitle), subtitleScale, std::move(scheduler)));
}

// The queue and the three start times are taken from the scheduler_ member, not from the
// parameter, which has been moved from by then. The subtitle folder gets a random suffix so that
// sessions don't share one: finish deletes it whole.
MediaPlayerSession::MediaPlayerSession(Endpoint endpoint, std::filesystem::path fileURL, int audioTrack,
                                       std::optional<MediaProbe> probe, MediaQuality quality,
                                       std::optional<std::string> tvKey, std::vector<SubtitleTrack> subtitles,
                                       std::optional<std::string> activeSubtitle, double subtitleScale,
                                       std::shared_ptr<Scheduler> scheduler)
    : endpoint_(std::move(endpoint)),
      fileURL_(std::move(fileURL)),
      audioTrack_(audioTrack),
      tvKey_(std::move(tvKey)),
      subtitleTracks_(std::move(subtitles)),
      activeSubtitle_(std::move(activeSubtitle)),
      subtitleScale_(subtitleScale),
      subtitleDir_(Files::temporaryDirectory() / ("Miravellon-SubShift-" + Crypto::uuid().substr(0, 8))),
      quality_(quality),
      probe_(std::move(probe)),
      scheduler_(std::move(scheduler)),
      q_(scheduler_->makeQueue("media.session")),
      positionAt_(scheduler_->now()),
      launchedAt_(scheduler_->now()),
      streamStarted_(scheduler_->now()) {
    status_.title = fileURL_.stem().string();
}

MediaPlayerSession::~MediaPlayerSession() = default;

void MediaPlayerSession::start() {
    // A weak reference, so a start still waiting in the queue doesn't keep an abandoned session
    // alive.
    std::weak_ptr<MediaPlayerSession> weak = weak_from_this();
    q_->async([weak] {
        if (auto s = weak.lock()) s->run();
    });
}

void MediaPlayerSession::stop() {
    // Holds the session strongly, unlike start, so that it lives until the STOP has been sent and
    // finish has run.
    q_->async([s = shared_from_this()] {
        // Also after an end by error: the user's stop is what closes the TV's player.
        if (s->sessionId_ && s->channel_)
            s->send(CastNamespace::receiver, std::string(CastChannel::platformReceiver),
                    MediaMessages::stop(*s->sessionId_, ++s->requestId_));
        // Comes after the STOP, because finish schedules the closing of the channel. If the
        // session has already ended this does nothing.
        s->finish(std::nullopt);
    });
}

void MediaPlayerSession::run() {
    // A second start would open a second stream and channel beside the first.
    if (started_ || finished_) return;
    started_ = true;
    // A probe handed to the constructor is used as it is. Without ffprobe the session goes on with
    // no probe, and convertsToHLS then chooses the direct stream.
    if (!probe_ && MediaProbe::tool("ffprobe")) {
        // Checked before probing so that a file the user may not open gets the system's own reason
        // rather than the message for an unreadable format.
        if (auto readable = Files::checkReadable(fileURL_); !readable) {
            finish("Couldn't open the file: " + readable.error().message());
            return;
        }
        probe_ = MediaProbe::probe(fileURL_);
        // ffprobe reads every format the TV plays: a file it cannot read would only fail there.
        // Pictures are left to the TV, which reads some that ffprobe does not.
        if (!probe_ && !isImage()) {
            finish(kUnreadable);
            return;
        }
    }
    if (probe_ && probe_->duration > 0) status_.duration = probe_->duration;
    // Has to precede beginStream, where the choice between direct and converted depends on whether
    // a step is set.
    rung_ = initialRung();
    beginStream(0);
}

bool MediaPlayerSession::isImage() const { return LocalFileServer::mimeType(fileURL_).rfind("image/", 0) == 0; }

bool MediaPlayerSession::toolsFound() const {
    // The ffmpeg the converter would run.
    return (converterTool ? converterTool() : MediaProbe::tool("ffmpeg")) && MediaProbe::tool("ffprobe");
}

bool MediaPlayerSession::canConvert() const { return probe_ && !isImage() && toolsFound(); }

bool MediaPlayerSession::fileGone() const {
    std::error_code ec;
    // Only a definite "not found" counts. Other failures, such as a denied folder, leave the error
    // in ec and don't end the session.
    return std::filesystem::status(fileURL_, ec).type() == std::filesystem::file_type::not_found;
}

// Lets go of the stream that the TV was reading before the last restart. It runs once the new LOAD
// is out, when yet another restart needs the place, and at the end of the session.
void MediaPlayerSession::retirePrevious() {
    if (previousServer_) previousServer_->stop();
    if (previousTranscoder_) previousTranscoder_->stop();  // its folder goes 2 s later
    previousServer_.reset();
    previousTranscoder_.reset();
}

bool MediaPlayerSession::convertsStream() const {
    // True only with a probe, since convertsToHLS refuses without one; beginStream relies on this
    // when it dereferences probe_.
    return convertsToHLS(probe_ ? &*probe_ : nullptr, isImage(), toolsFound(), rung_.has_value(), audioTrack_,
                         quality_);
}

// Starts a stream at t seconds into the file and replaces the current one, if there is one. The
// channel and the TV's player are kept, so a restart needs only a new server and LOAD.
void MediaPlayerSession::beginStream(double t) {
    // Callbacks of this stream carry the number and are dropped once it no longer equals
    // generation_, so a slow converter or server from before a restart can't disturb the new
    // stream.
    int64_t gen = ++generation_;
    streamStarted_ = scheduler_->now();
    // Samples and stalls describe the old stream's bit rate; kept, they could trigger another step
    // down at once.
    speeds_.clear();
    stalls_.clear();
    hasPlayed_ = false;
    if (loadInForce_) {
        // The TV still reads this stream until the new LOAD replaces it.
        retirePrevious();
        previousServer_ = std::move(server_);
        previousTranscoder_ = std::move(transcoder_);
    } else {
        // Never loaded (a restart of a restart): the TV has not seen it.
        if (server_) server_->stop();
        if (transcoder_) transcoder_->stop();
    }
    server_.reset();
    transcoder_.reset();
    // Until load sets it again, no failure message is taken as an answer, so late errors about the
    // old stream are ignored.
    loadInForce_.reset();
    if (fileGone()) {
        // The first stream has generation 1 and reports a file that couldn't be opened; later ones
        // report a file that has gone since.
        finish(gen > 1 ? std::string(kFileGone) : "Couldn't open the file: " + std::string(std::strerror(ENOENT)));
        return;
    }
    bool convert = convertsStream();
    status_.qualityLabel = qualityLabel();
    std::weak_ptr<MediaPlayerSession> weak = weak_from_this();
    if (convert) {
        isHLS_ = true;
        // The converted stream itself begins at t, so the TV starts it at 0 and its times are
        // shifted back by offset_. With t at 600, a report of 12 s means 612 s in the file.
        offset_ = t;
        loadTime_ = 0;
        // Only before the first successful load; on a restart the status stays at switching.
        if (!loaded_) {
            status_.state = State::converting;
            status_.convertedFrom = rung_ ? std::optional<std::string>("the video") : probe_->conversionReason(audioTrack_);
        }
        publish();
        auto transcoder = HLSTranscoder::make(converterTool, scheduler_);
        // Stored before start, because the ready callback looks for transcoder_ and gives up
        // without it.
        transcoder_ = transcoder;
        transcoder->start(
            fileURL_, *probe_, audioTrack_, rung_, t,
            [weak, gen] {
                auto s = weak.lock();
                if (!s) return;
                // The callback may arrive on another queue, so the checks and the new server wait
                // until q_ runs them.
                s->q_->async([s, gen] {
                    // Tested again on the queue: the session may have ended or restarted between
                    // the callback and this point.
                    if (s->finished_ || gen != s->generation_ || !s->transcoder_) return;
                    auto server = LocalFileServer::makeForHLS(s->transcoder_->outputDir(), s->scheduler_);
                    // A growing playlist reads as live; the player must still start where LOAD says.
                    server->playlistFilter = [start = s->loadTime_](std::string playlist) {
                        return MediaMessages::playlistStartingAt(playlist, start);
                    };
                    // The server is owned by the session and keeps this callback, so a strong
                    // reference here would form a cycle and neither would be freed.
                    std::weak_ptr<MediaPlayerSession> w = s;
                    server->onDelivered = [w, gen](int64_t bytes, double seconds) {
                        if (auto s2 = w.lock()) s2->q_->async([s2, bytes, seconds, gen] { s2->delivered(bytes, seconds, gen); });
                    };
                    s->serve(server, gen);
                });
            },
            [weak, gen](const std::string& message) {
                auto s = weak.lock();
                if (!s) return;
                s->q_->async([s, gen, message] {
                    // A converter error counts only for the current stream; one from a stopped
                    // predecessor must not end the session.
                    if (gen == s->generation_) s->finish(message);
                });
            });
        return;
    }
    // The whole file is served, so stream time equals file time and LOAD itself asks for the start
    // at t.
    isHLS_ = false;
    offset_ = 0;
    loadTime_ = t;
    auto made = LocalFileServer::make(fileURL_, scheduler_);
    if (auto* error = std::get_if<Error>(&made)) {
        finish("Couldn't open the file: " + error->localizedDescription());
        return;
    }
    serve(std::get<std::shared_ptr<LocalFileServer>>(made), gen);
}

// Takes over a ready server. With the channel up it listens at once, as after a restart. With no
// channel it opens one. With a channel that is still connecting it does nothing, because the start
// callback in connect listens later.
void MediaPlayerSession::serve(std::shared_ptr<LocalFileServer> server, int64_t gen) {
    attachSubtitles(*server);
    server_ = server;
    // The server listens only where the TV reaches this computer, which the channel tells once it is up.
    if (channel_ && channel_->localIP())
        listen(gen);
    else if (!channel_)
        connect();
}

// Binds the server to the address of this computer that the channel uses, which is one the TV can
// reach. Needs server_ to be set.
void MediaPlayerSession::listen(int64_t gen) {
    std::optional<std::string> ip = channel_ ? channel_->localIP() : std::nullopt;
    if (!ip) {
        finish("Couldn't find this computer's network address");
        return;
    }
    std::weak_ptr<MediaPlayerSession> weak = weak_from_this();
    server_->start(*ip, [weak, gen](std::variant<uint16_t, Error> result) {
        auto s = weak.lock();
        if (!s) return;
        s->q_->async([s, gen, result = std::move(result)] {
            // A stop or restart while the server was starting makes its result meaningless.
            if (s->finished_ || gen != s->generation_) return;
            if (auto* error = std::get_if<Error>(&result)) {
                s->finish("Couldn't share the file: " + error->localizedDescription());
                return;
            }
            // On a first stream the transport is usually still unknown, and handleReceiverStatus
            // calls load when it arrives. After a restart the player is already open, so the LOAD
            // goes out here.
            if (s->transportId_) s->load();
        });
    });
}

// Called once per session, from the first serve. The handlers are set before start so that no
// early message or close is lost.
void MediaPlayerSession::connect() {
    channel_ = CastChannel::make(endpoint_, scheduler_);
    std::weak_ptr<MediaPlayerSession> weak = weak_from_this();
    channel_->onMessage = [weak](const CastMessage& message) {
        if (auto s = weak.lock()) s->q_->async([s, message] { s->handle(message); });
    };
    channel_->onClose = [weak](std::optional<std::string> reason) {
        // A close that follows the session's own finish has no effect, since finish returns when
        // already ended.
        if (auto s = weak.lock())
            s->q_->async([s, reason] { s->finish(reason ? *reason : std::string("Disconnected from the TV")); });
    };
    channel_->start([weak] {
        auto s = weak.lock();
        if (!s) return;
        s->q_->async([s] {
            if (s->finished_) return;
            // The usual first case: the server was ready before the channel and waited for the
            // local address. If a restart has cleared server_ meanwhile, serve will listen when
            // the new one is ready.
            if (s->server_ && !s->server_->isListening()) {
                s->listen(s->generation_);
                // listen may have ended the session for want of an address; launching the player
                // then would leave it open on the TV.
                if (s->finished_) return;
            }
            Log::info("Connected to the TV; opening its video player");
            // Start of the opening time logged when the player reports its transport.
            s->launchedAt_ = s->scheduler_->now();
            s->send(CastNamespace::receiver, std::string(CastChannel::platformReceiver),
                    MediaMessages::launch(++s->requestId_));
            std::weak_ptr<MediaPlayerSession> w = s;
            // The wait ends successfully only when handleReceiverStatus has stored a transport id;
            // the weak reference lets the session go before the timer fires.
            s->q_->asyncAfter(kLaunchTimeout, [w] {
                auto s2 = w.lock();
                if (s2 && !s2->finished_ && !s2->transportId_)
                    s2->finish("The TV didn't open its video player. Restart the TV and try again.");
            });
        });
    });
}

void MediaPlayerSession::send(std::string_view ns, const std::string& destination, const json& payload) {
    if (channel_) channel_->send(ns, destination, payload);
}

// Sorts messages by namespace, then by type. Messages that aren't JSON, or come after the end, are
// dropped.
void MediaPlayerSession::handle(const CastMessage& message) {
    if (finished_) return;
    auto payload = message.json();
    if (!payload) return;
    std::string type = MediaMessages::typeOf(*payload);
    if (message.ns == CastNamespace::receiver) {
        if (type == "RECEIVER_STATUS") handleReceiverStatus(*payload);
        if (type == "LAUNCH_ERROR") finish("The TV couldn't open its media player");
    } else if (message.ns == CastNamespace::media) {
        if (type == "MEDIA_STATUS") handleMediaStatus(*payload);
        if (type == "LOAD_FAILED" || type == "LOAD_CANCELLED" || type == "INVALID_REQUEST") {
            // During a switch the new LOAD pushes out the old stream, so a cancelled or invalid
            // request is expected then; only an outright failure counts.
            if (switching_ && type != "LOAD_FAILED") return;
            // A TV may refuse one LOAD twice (IDLE with ERROR, then LOAD_FAILED): count it once.
            if (!MediaMessages::answersLoad(*payload, loadInForce_)) return;
            failedToPlay();
        }
    } else if (message.ns == CastNamespace::connection && type == "CLOSE") {
        // A CLOSE from a source other than the player's transport concerns another connection and
        // is ignored.
        if (transportId_ && *transportId_ == message.source) finish("Playback was closed on the TV");
    }
}

// Follows whether the default player is running on the TV. Its first report with a transport id
// triggers the LOAD; its absence afterwards means that it was closed there.
void MediaPlayerSession::handleReceiverStatus(const json& payload) {
    auto r = MediaMessages::readReceiverStatus(payload);
    if (r.kind == ReceiverApps::Kind::malformed) return;  // says nothing about the player
    if (r.kind == ReceiverApps::Kind::present) {
        // The TV repeats this status, for instance on volume changes. Only the first transport is
        // taken, or each repeat would load the file again.
        if (transportId_ || !r.transportId) return;
        transportId_ = r.transportId;
        sessionId_ = r.sessionId;
        Log::info(formatC("TV video player opened after %.1f s", scheduler_->now() - launchedAt_));
        // The virtual connection to the player has to exist before the LOAD is sent to it.
        if (channel_) channel_->connectTransport(*transportId_);
        load();
    } else if (transportId_) {
        finish("Playback was closed on the TV");
    }
}

void MediaPlayerSession::handleMediaStatus(const json& payload) {
    auto m = MediaMessages::readMediaStatus(payload);
    if (!m) return;
    // Until the new stream plays, reports may still describe the old one. Only PLAYING or PAUSED
    // under a different media session id ends the switch: with id 3 in use, PLAYING with 3 is
    // skipped and PLAYING with 4 accepted.
    if (switching_) {
        bool counts = (m->playerState == "PLAYING" || m->playerState == "PAUSED") && m->mediaSessionId &&
                      (!mediaSessionId_ || *m->mediaSessionId != *mediaSessionId_);
        if (!counts) return;
        switching_ = false;
    }
    if (m->mediaSessionId) {
        mediaSessionId_ = m->mediaSessionId;
        // From here on, restarts no longer show the converting or loading states, and tick asks
        // for the media status.
        loaded_ = true;
    }
    // For a conversion the TV knows only the converted part's length.
    if (m->duration && !isHLS_) status_.duration = *m->duration;
    if (m->currentTime) {
        // Position and time are stored together, since currentPosition extrapolates from this
        // pair.
        status_.position = *m->currentTime + offset_;
        positionAt_ = scheduler_->now();
    }
    const std::string state = m->playerState.value_or("");
    if (state == "PLAYING") {
        status_.state = State::playing;
        hasPlayed_ = true;
        // Closes an open stall; StallWatch needs these reports as much as the BUFFERING ones to
        // tell one stall from the next.
        noteStall(false);
        publish();
    } else if (state == "PAUSED") {
        status_.state = State::paused;
        noteStall(false);
        publish();
    } else if (state == "BUFFERING") {
        status_.state = State::buffering;
        noteStall(true);
        publish();
    } else if (state == "IDLE") {
        const std::string reason = m->idleReason.value_or("");
        if (reason == "FINISHED") {
            // Published before finish, so that a listener sees the finished state ahead of the
            // ended callback.
            status_.state = State::finished;
            publish();
            finish(std::nullopt);
        } else if (reason == "ERROR") {
            if (loadInForce_) failedToPlay();  // else the stream it is about has been replaced
        } else if (reason == "CANCELLED" || reason == "INTERRUPTED") {
            // Someone stopped the video or loaded another in its place: an ordinary end, so no
            // reason is given.
            finish(std::nullopt);
        } else {
            publish();
        }
    } else {
        publish();
    }
}

// Sends the LOAD for the current stream. It needs the player's transport, a server and the local
// address, and ends the session if one of them is missing.
void MediaPlayerSession::load() {
    std::optional<std::string> ip = channel_ ? channel_->localIP() : std::nullopt;
    if (!transportId_ || !server_ || !channel_ || !ip) {
        finish("Couldn't find this computer's network address");
        return;
    }
    // Built from the server's port and path, so it has to wait until the server is listening.
    std::string url = MediaMessages::streamURL(*ip, server_->port(), server_->path());
    if (!loaded_) status_.state = State::loading;
    publish();
    MediaMessages::Load l;
    l.url = url;
    l.contentType = server_->contentType();
    l.title = status_.title;
    l.hls = isHLS_;
    l.duration = status_.duration;
    l.offset = offset_;
    // For a direct stream this is the position in the file, for a conversion 0, as beginStream set
    // it.
    l.currentTime = loadTime_;
    l.requestId = ++requestId_;
    l.activeTrackIds = MediaMessages::activeTrackIds(loadedSubtitles_, activeSubtitle_);
    for (const auto& sub : loadedSubtitles_)
        l.tracks.push_back(MediaMessages::textTrack(sub, *ip, server_->port(), server_->token()));
    l.subtitleScale = subtitleScale_;
    json message = MediaMessages::load(l);
    std::string line = "Loading " + fileURL_.filename().string() + " [" + status_.qualityLabel.value_or("as is");
    if (!loadedSubtitles_.empty()) line += ", " + std::to_string(loadedSubtitles_.size()) + " subtitle tracks";
    if (offset_ > 0) line += formatC(", from %.0f s", offset_);
    Log::info(line + "] (" + l.contentType + ") from " + url);
    send(CastNamespace::media, *transportId_, message);
    // Makes this the LOAD that failure replies are matched against, and tells the next beginStream
    // that the TV is reading this stream.
    loadInForce_ = l.requestId;
    // Only now has the TV been told of a replacement, so the old server and converter can go.
    retirePrevious();
    // One timer serves the whole session; a restart finds it running and leaves it alone.
    if (!poll_) startPolling();
}

void MediaPlayerSession::startPolling() {
    ticks_ = 0;
    std::weak_ptr<MediaPlayerSession> weak = weak_from_this();
    // The session owns the timer, so the callback holds it weakly to avoid a cycle.
    poll_ = Timer::repeating(q_, 1.0, [weak] {
        if (auto s = weak.lock()) s->tick();
    });
}

void MediaPlayerSession::tick() {
    if (finished_) return;
    // Without this the TV meets missing files while the session still says it plays.
    if (fileGone()) {
        finish(kFileGone);
        return;
    }
    ++ticks_;
    // The timer fires once a second, so the TV is asked every 5 s; in between, publish
    // extrapolates the position.
    if (ticks_ % 5 == 0 && transportId_ && loaded_ && channel_)
        send(CastNamespace::media, *transportId_, MediaMessages::getStatus(++requestId_));
    // A TV that hangs in BUFFERING may send no further reports, so a long stall has to be found by
    // the clock.
    if (auto longStall = stalls_.longStall(scheduler_->now())) stepDown(longStall);
    publish();
}

double MediaPlayerSession::currentPosition() const {
    return extrapolatedPosition(status_.position, scheduler_->now() - positionAt_, status_.state == State::playing,
                                status_.duration);
}

void MediaPlayerSession::publish() {
    if (!onStatus) return;
    // Works on a copy because status_.position must stay the value that belongs to positionAt_.
    // Writing the extrapolated one back would count the same seconds twice.
    Status copy = status_;
    copy.position = currentPosition();
    onStatus(copy);
}

// Moves playback to a new stream from t, while the TV's player stays open. The switching flag and
// state are set first, because beginStream may publish, or end the session if the file is gone.
void MediaPlayerSession::restart(double t, const std::optional<std::string>& reason) {
    if (finished_) return;
    if (reason) Log::info(*reason);
    switching_ = true;
    status_.state = State::switching;
    // Shows the target at once. It doesn't advance during the switch, since only the playing state
    // is extrapolated.
    status_.position = t;
    positionAt_ = scheduler_->now();
    publish();
    beginStream(restartPosition(t, status_.duration));
    // Read after beginStream, so the timeout belongs to the new stream; a further restart makes it
    // void and sets its own.
    int64_t gen = generation_;
    std::weak_ptr<MediaPlayerSession> weak = weak_from_this();
    q_->asyncAfter(kRestartTimeout, [weak, gen] {
        auto s = weak.lock();
        if (!s || s->finished_ || !s->switching_ || gen != s->generation_) return;
        // The new stream never reached PLAYING or PAUSED in time, so it is handled like one the TV
        // refused.
        s->switching_ = false;
        s->failedToPlay();
    });
}


// The single way out, for errors and ordinary ends alike; an absent reason means an ordinary end.
// The first call wins and later ones return at once, so onEnded runs at most once.
void MediaPlayerSession::finish(const std::optional<std::string>& reason) {
    if (finished_) return;
    // Set before anything is stopped, so that callbacks already queued find the session ended.
    finished_ = true;
    if (poll_) {
        poll_->cancel();
        poll_.reset();
    }
    if (server_) server_->stop();
    if (transcoder_) transcoder_->stop();  // its folder goes 2 s later
    retirePrevious();
    std::error_code ec;
    // The error code form doesn't throw, for instance when the folder was never created.
    std::filesystem::remove_all(subtitleDir_, ec);
    if (reason) Log::info("Media session ended: " + *reason);
    // The delay gives a STOP just queued by stop time to reach the TV. The lambda holds the
    // channel itself, so it closes properly even if the session is gone by then.
    if (auto channel = channel_)
        q_->asyncAfter(kCloseDelay, [channel] { channel->closeAfterFlush(); });
    // Comes last, when the servers are stopped and the closing of the channel is scheduled.
    if (onEnded) onEnded(reason);
}

}  // namespace mira
