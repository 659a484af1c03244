/*
 * Looks up a receiver application in a status payload and words the messages shown when a launch
 * or a stream is refused. The lookup tells a payload that proves nothing from one that really
 * lacks the application, so a caller need not treat a garbled status as a closed application. Text
 * from the TV goes through Text::cut before it enters a message.
 */
#include "Cast/Channel/ReceiverReplies.h"

#include "Cast/Mirror/MirrorOffer.h"
#include "Platform/Runtime/Text.h"

namespace mira {

using nlohmann::json;

std::string jsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ReceiverApps findMirroringApp(const json& payload) { return findReceiverApp(payload, kMirroringAppId); }

ReceiverApps findReceiverApp(const json& payload, std::string_view appId) {
    ReceiverApps r;
    auto status = payload.find("status");
    if (status == payload.end() || !status->is_object()) return r;
    auto apps = status->find("applications");
    if (apps != status->end()) {
        if (!apps->is_array()) return r;
        // All entries are checked before the search, so one that is not an object makes the whole
        // list malformed, even if the wanted application is also in it.
        for (const json& app : *apps)
            if (!app.is_object()) return r;
    }
    r.kind = ReceiverApps::Kind::absent;
    if (apps == status->end()) return r;  // a status without applications: nothing runs
    for (const json& app : *apps) {
        auto id = app.find("appId");
        if (id == app.end() || !id->is_string() || id->get_ref<const std::string&>() != appId) continue;
        r.kind = ReceiverApps::Kind::present;
        if (auto t = app.find("transportId"); t != app.end() && t->is_string()) r.transportId = t->get<std::string>();
        if (auto s = app.find("sessionId"); s != app.end() && s->is_string()) r.sessionId = s->get<std::string>();
        // The first match wins, and its ids stay absent when they are missing or not text.
        break;
    }
    return r;
}

std::string launchRefusal(const json& payload, const std::string& type) {
    std::string reason = type;
    // Without a textual reason, the message quotes the reply's type instead.
    if (auto it = payload.find("reason"); it != payload.end() && it->is_string())
        reason = Text::cut(it->get_ref<const std::string&>(), kMaxTvTextInMessage);
    if (reason == "NOT_FOUND" || reason == "NOT_ALLOWED")
        return "This TV can't show a computer screen. You can still play videos on it with Video File mode.";
    return "The TV couldn't start mirroring (" + reason + "). Try again, or restart the TV.";
}

std::string answerRejection(const json& payload, const std::string& payloadText) {
    if (auto error = payload.find("error"); error != payload.end() && error->is_object()) {
        if (auto d = error->find("description"); d != error->end() && d->is_string())
            return "TV rejected the stream: " + Text::cut(d->get_ref<const std::string&>(), kMaxTvTextInMessage);
    }
    // No usable description, so the raw message is quoted.
    return "TV rejected the stream: " + Text::cut(payloadText, kMaxTvTextInMessage);
}

}  // namespace mira
