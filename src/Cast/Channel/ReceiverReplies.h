#pragma once
// What the TV's replies on the receiver and webrtc namespaces mean for a mirroring session.
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Json.h"

namespace mira {

// The mirroring application in a RECEIVER_STATUS.
struct ReceiverApps {
    enum class Kind {
        malformed,  // no usable status or application list: says nothing about the application
        absent,     // a real application list without the mirroring application
        present,    // listed
    };
    Kind kind = Kind::malformed;
    std::optional<std::string> transportId;  // when present and given as text
    std::optional<std::string> sessionId;
};
ReceiverApps findMirroringApp(const nlohmann::json& payload);
// The same for any receiver application.
ReceiverApps findReceiverApp(const nlohmann::json& payload, std::string_view appId);

// The most of a TV's own text that a reason shown to the user quotes.
inline constexpr size_t kMaxTvTextInMessage = 200;

// The reason given to the user when the TV answers LAUNCH with LAUNCH_ERROR or INVALID_REQUEST.
std::string launchRefusal(const nlohmann::json& payload, const std::string& type);

// The reason for an ANSWER that is not "ok" or has no "answer" object; `payloadText` is the
// message as it came.
std::string answerRejection(const nlohmann::json& payload, const std::string& payloadText);

// A JSON text for log lines; never throws on invalid UTF-8.
std::string jsonText(const nlohmann::json& value);

}  // namespace mira
