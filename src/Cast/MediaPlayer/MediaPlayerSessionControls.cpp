// Playback controls of a media session (seek, skip, play and pause) and subtitles on the TV:
// the text tracks a stream offers, their style, and switching tracks.
#include <cmath>
#include <system_error>

#include "Cast/Channel/CastChannel.h"
#include "Cast/MediaPlayer/LocalFileServer.h"
#include "Cast/MediaPlayer/MediaPlayerSession.h"
#include "Cast/MediaPlayer/MediaSubtitles.h"
#include "Media/HLSTranscoder.h"
#include "Media/SubtitleStore.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Files.h"

namespace mira {

bool MediaPlayerSession::mediaReady() const { return mediaSessionId_ && transportId_ && channel_; }

void MediaPlayerSession::seek(double seconds) {
    q_->async([s = shared_from_this(), seconds] { s->seekNow(seconds); });
}

void MediaPlayerSession::skip(double seconds) {
    q_->async([s = shared_from_this(), seconds] {
        double target = skipTarget(s->currentPosition(), seconds, s->status_.duration);
        s->q_->async([s, target] { s->seekNow(target); });
    });
}

void MediaPlayerSession::seekNow(double t) {
    // After the end nothing may be reported any more.
    if (finished_ || !mediaSessionId_ || !transportId_) return;
    if (!std::isfinite(t) || t < 0) t = 0;
    lastSeek_ = scheduler_->now();
    double converted = transcoder_ ? transcoder_->convertedSeconds() : 0;
    bool done = transcoder_ ? transcoder_->finished() : true;
    SeekPlan plan = seekPlan(t, isHLS_, offset_, converted, done);
    if (plan.kind == SeekPlan::Kind::restart) {
        restart(plan.position, std::nullopt);  // publishes the new position itself
        return;
    }
    sendSeek(plan.position);
    status_.position = t;
    positionAt_ = scheduler_->now();
    publish();
}

void MediaPlayerSession::sendSeek(double x) {
    if (!mediaReady()) return;
    send(CastNamespace::media, *transportId_, MediaMessages::seek(*mediaSessionId_, ++requestId_, x));
}

void MediaPlayerSession::command(std::string type) {
    q_->async([s = shared_from_this(), type = std::move(type)] {
        if (!s->mediaReady()) return;
        s->send(CastNamespace::media, *s->transportId_,
                MediaMessages::command(type, *s->mediaSessionId_, ++s->requestId_));
    });
}

void MediaPlayerSession::setSubtitle(std::optional<std::string> trackId) {
    q_->async([s = shared_from_this(), trackId = std::move(trackId)] {
        if (s->finished_ || trackId == s->activeSubtitle_) return;
        s->activeSubtitle_ = trackId;
        if (!s->loaded_) return;  // the next LOAD carries the choice
        bool offered = !trackId;
        for (const auto& sub : s->loadedSubtitles_) offered = offered || sub.track.id == *trackId;
        if (offered)
            s->sendTracks();
        else
            s->restart(s->currentPosition(), "Adding subtitles to the stream");
    });
}

void MediaPlayerSession::setSubtitleScale(double scale) {
    q_->async([s = shared_from_this(), scale] {
        s->subtitleScale_ = scale;
        if (s->loaded_ && !s->finished_) s->sendTracks();
    });
}

void MediaPlayerSession::sendTracks() {
    if (!mediaReady()) return;
    send(CastNamespace::media, *transportId_,
         MediaMessages::editTracksInfo(*mediaSessionId_, ++requestId_,
                                       MediaMessages::activeTrackIds(loadedSubtitles_, activeSubtitle_),
                                       subtitleScale_));
}

void MediaPlayerSession::attachSubtitles(LocalFileServer& server) {
    loadedSubtitles_.clear();
    if (subtitleTracks_.empty() || isImage()) return;
    SubtitleStore::Converted converted;
    if (activeSubtitle_) {
        // Waits on the store's own queue: a first conversion delays this stream's start.
        if (MediaProbe::tool("ffmpeg")) converted = SubtitleStore::prepare(fileURL_, subtitleTracks_);
    } else {
        // Only what the background conversion has finished; nothing is converted now.
        converted = SubtitleStore::ready(fileURL_, subtitleTracks_).value_or(SubtitleStore::Converted{});
    }
    // Private and made by us alone: shifted copies of the user's subtitles are written into it.
    if (!subtitleDirMade_) subtitleDirMade_ = Files::makePrivateFolder(subtitleDir_);
    double shiftBy = isHLS_ && offset_ > 0 ? offset_ : 0;
    auto offered = offerSubtitles(subtitleTracks_, converted, generation_, shiftBy,
                                  subtitleDirMade_ ? std::optional(subtitleDir_) : std::nullopt);
    for (auto& [name, file] : offered.files) server.extras[name] = file;
    loadedSubtitles_ = std::move(offered.loaded);
}

}  // namespace mira
