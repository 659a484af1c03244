#pragma once
// What the fake TVs for sessions share: the fake TV's TLS listener and channel, the record of
// what the sender said, and the receiver's side of an application's life (RECEIVER_STATUS with
// or without the application, LAUNCH answered as scripted, STOP, the application closing).
// Each fake adds the messages of its own application through `Handler`.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/CallRecorder.h"
#include "Kit/FakeTV.h"

namespace mira::test {

class FakeReceiverApp {
public:
    struct App {
        std::string appId, displayName, sessionId, transportId;
        // The applications RECEIVER_STATUS lists while this one is not running.
        nlohmann::json idleApps = nlohmann::json::array();
    };
    struct Options {
        std::string host;  // empty: a loopback address of its own, port 8009
        // How LAUNCH is answered: absent = the idle status, then the status with the application;
        // otherwise this payload instead; null = no answer.
        std::optional<nlohmann::json> launchReply;
    };
    // Runs on the fake TV's connection thread for every message on `namespaces`, after it was
    // recorded and before the common LAUNCH and STOP answers. `type` is "" for no type.
    using Handler = std::function<void(const std::string& type, const CastMessage& m, const nlohmann::json& payload)>;

    FakeReceiverApp(App app, Options options, std::vector<std::string_view> namespaces, Handler handler);
    FakeReceiverApp(const FakeReceiverApp&) = delete;
    FakeReceiverApp& operator=(const FakeReceiverApp&) = delete;

    FakeTV& tv() { return tv_; }
    const FakeTV& tv() const { return tv_; }

    // Received message types in order ("?" for none), and the fakes' own notes ("ANSWER sent").
    void record(std::string event, nlohmann::json payload = nullptr);
    std::vector<std::string> events() const;
    size_t eventCount(const std::string& event) const;
    bool waitForCount(const std::string& event, size_t count, double seconds) const;
    // Host time (Dispatch clock) of the first such event; 0 when it did not happen.
    double eventTime(const std::string& event) const;
    // Payloads of the events of one type as received, in order.
    std::vector<nlohmann::json> payloads(const std::string& type) const;

    // The sender's id, from its latest message.
    std::string senderId() const;
    nlohmann::json receiverStatus(bool withApp, int64_t requestId) const;
    // Sends from the application's transport to the sender.
    void sendFromApp(std::string_view ns, const nlohmann::json& payload);
    // The TV closes the application: RECEIVER_STATUS without it, or CLOSE from its transport.
    void closeApplicationByStatus();
    void closeApplicationByClose();

private:
    struct Event {
        std::string name;
        nlohmann::json payload;
        double time = 0;
    };

    const App app_;
    const Options options_;
    CallRecorder<Event> events_;
    mutable std::mutex mu_;
    std::string senderId_;
    // Last, so it is destroyed first: its threads run the handlers that use everything above.
    FakeTV tv_;
};

}  // namespace mira::test
