/*
 * Follows one cast attempt from connecting to its end and reports it as usage events. Beginning an
 * attempt opens a record in attempt_, starting it stamps the time the stream came up, and ending
 * it empties the record. Which event the end sends depends on two things: whether the attempt had
 * started and whether a reason was given. Calls without an open attempt do nothing.
 */
#include "App/AppModel.h"

#include <cmath>

#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Dispatch.h"
#include "Support/Analytics.h"

namespace mira {

// The upper limits are exclusive: 59.9 s gives "<1", 60 s gives "1-5" and 300 s gives "5-15".
std::string castMinutesBucket(double seconds) {
    if (seconds < 60) return "<1";
    if (seconds < 300) return "1-5";
    if (seconds < 900) return "5-15";
    if (seconds < 3600) return "15-60";
    return "60+";
}

void AppModel::attemptBegan(const std::string& kind, const CastDevice& device) {
    setLastFailure(std::nullopt);
    attempt_ = Attempt{kind, device.model.value_or("unknown"), Dispatch::wallNow(), std::nullopt, {}};
}

void AppModel::attemptStarted(std::map<std::string, std::string> info) {
    if (!attempt_ || attempt_->started) return;
    double now = Dispatch::wallNow();
    attempt_->started = now;
    // Stored before the three keys below are added, so the record keeps only what the caller
    // passed.
    attempt_->info = info;
    info["mode"] = attempt_->kind;
    info["tv"] = attempt_->tv;
    info["startSeconds"] = std::to_string(std::llround(now - attempt_->began));  // halves away from zero
    if (platform_.sendEvent) platform_.sendEvent("cast.started", std::move(info));
}

void AppModel::attemptEnded(const std::optional<std::string>& reason) {
    if (!attempt_) return;
    // Taken out and cleared before anything is sent, so a second end finds no attempt and reports
    // nothing.
    Attempt ended = std::move(*attempt_);
    attempt_.reset();
    std::map<std::string, std::string> payload{{"mode", ended.kind}, {"tv", ended.tv}};
    auto send = [&](const char* type) {
        if (platform_.sendEvent) platform_.sendEvent(type, std::move(payload));
    };
    if (!ended.started) {
        // A cast stopped while connecting leaves no trace.
        if (!reason) return;
        payload["reason"] = Analytics::category(*reason);
        send("cast.failed");
        setLastFailure(reason);
        return;
    }
    double elapsed = Dispatch::wallNow() - *ended.started;
    payload["minutes"] = castMinutesBucket(elapsed);
    if (reason) {
        payload["reason"] = Analytics::category(*reason);
        send("cast.dropped");
        setLastFailure(reason);
        return;
    }
    send("cast.ended");
    // Reached only by a started cast that ended without a reason; 120 s counts, 119 s does not.
    if (elapsed >= 120)
        defaults_.set(SettingsKey::goodCasts, defaults_.integer(SettingsKey::goodCasts).value_or(0) + 1);
}

}  // namespace mira
