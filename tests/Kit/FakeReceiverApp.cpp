/*
 * Plays the receiver's side of one application on top of a fake TV. A message on a chosen
 * namespace reaches the lambda on a connection thread, which stores the sender's id, records the
 * message, runs the fake's own handler and then answers LAUNCH or STOP. The test's thread reads
 * that record through snapshots or waits on it. Messages the TV starts itself are addressed to the
 * sender id last seen, so a sender must have spoken first.
 */
#include "Kit/FakeReceiverApp.h"

#include "Cast/MediaPlayer/MediaMessages.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira::test {

using nlohmann::json;

FakeReceiverApp::FakeReceiverApp(App app, Options options, std::vector<std::string_view> namespaces, Handler handler)
    : app_(std::move(app)), options_(std::move(options)), tv_(FakeTV::Options{options_.host, 8009, true}) {
    for (std::string_view ns : namespaces) {
        // The empty type makes this the fallback for the whole namespace, so one lambda sees every
        // type and sorts them itself.
        tv_.on(std::string(ns), "", [this, handler](FakeTV&, const CastMessage& m, const json& payload) {
            const std::string type = MediaMessages::typeOf(payload);
            {
                // The lock covers only this assignment: senderId() takes the same mutex, and the
                // handler below may call it.
                std::lock_guard lk(mu_);
                senderId_ = m.source;
            }
            record(type.empty() ? "?" : type, payload);
            if (handler) handler(type, m, payload);
            const int64_t requestId = payload.is_object() ? payload.value("requestId", int64_t(0)) : 0;
            if (type == "LAUNCH") {
                if (options_.launchReply) {
                    if (!options_.launchReply->is_null()) tv_.reply(m, *options_.launchReply);
                    return;
                }
                // A real receiver first reports the idle screen, then the launched application.
                tv_.reply(m, receiverStatus(false, 0));
                // Only this second status carries the request's id; the idle one before it has 0,
                // like a status nobody asked for.
                tv_.reply(m, receiverStatus(true, requestId));
            } else if (type == "STOP") {
                tv_.reply(m, receiverStatus(false, requestId));
            }
        });
    }
}

void FakeReceiverApp::record(std::string event, json payload) {
    events_.add({std::move(event), std::move(payload), Dispatch::now()});
}

std::vector<std::string> FakeReceiverApp::events() const {
    std::vector<std::string> names;
    for (const Event& e : events_.snapshot()) names.push_back(e.name);
    return names;
}

size_t FakeReceiverApp::eventCount(const std::string& event) const {
    size_t n = 0;
    for (const Event& e : events_.snapshot()) n += e.name == event;
    return n;
}

// Counts from the first event on, not from this call, so events already recorded can satisfy it at
// once.
bool FakeReceiverApp::waitForCount(const std::string& event, size_t count, double seconds) const {
    return events_.waitUntil(
        [&](const std::vector<Event>& all) {
            size_t n = 0;
            for (const Event& e : all) n += e.name == event;
            return n >= count;
        },
        seconds);
}

double FakeReceiverApp::eventTime(const std::string& event) const {
    for (const Event& e : events_.snapshot())
        if (e.name == event) return e.time;
    return 0;
}

std::vector<json> FakeReceiverApp::payloads(const std::string& type) const {
    std::vector<json> out;
    for (const Event& e : events_.snapshot())
        if (e.name == type) out.push_back(e.payload);
    return out;
}

std::string FakeReceiverApp::senderId() const {
    std::lock_guard lk(mu_);
    return senderId_;
}

json FakeReceiverApp::receiverStatus(bool withApp, int64_t requestId) const {
    // Without the application the list is idleApps, which by default is an empty array.
    json apps = app_.idleApps;
    if (withApp)
        apps = json::array({{{"appId", app_.appId},
                             {"displayName", app_.displayName},
                             {"sessionId", app_.sessionId},
                             {"transportId", app_.transportId},
                             {"isIdleScreen", false}}});
    return {{"type", "RECEIVER_STATUS"},
            {"requestId", requestId},
            {"status", {{"applications", apps}, {"volume", {{"level", 1.0}, {"muted", false}}}}}};
}

void FakeReceiverApp::sendFromApp(std::string_view ns, const json& payload) {
    // The id is read at the moment of sending, so a sender that reconnected under a new id is the
    // one addressed.
    tv_.send(ns, app_.transportId, senderId(), payload);
}

void FakeReceiverApp::closeApplicationByStatus() {
    tv_.send(CastNamespace::receiver, "receiver-0", senderId(), receiverStatus(false, 0));
}

void FakeReceiverApp::closeApplicationByClose() { sendFromApp(CastNamespace::connection, {{"type", "CLOSE"}}); }

}  // namespace mira::test
