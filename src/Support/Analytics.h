#pragma once
// Anonymous usage statistics: small named events with a few text fields, posted to the
// product's HTTPS events endpoint when the user allows it. Every failure is silent.
#include <map>
#include <memory>
#include <string>

namespace mira {

class Queue;

namespace Analytics {

using Payload = std::map<std::string, std::string>;

// Sends one event in the background when allowed; returns at once.
void send(const std::string& type, Payload payload);
// A failure message shortened for "reason" fields: the text before the first ":", at most 90 characters.
std::string category(const std::string& message);
// "shareDiagnostics" in the settings when it is a Boolean; true otherwise.
bool isEnabled();
// The events endpoint parses as an address whose scheme is exactly "https".
bool isConfigured();
// The machine's model name.
const std::string& macModel();
// The serial queue "analytics" every send goes through.
std::shared_ptr<Queue> queue();

// Tests: post to another endpoint, trusting an extra CA bundle.
void setEndpointForTesting(const std::string& url, const std::string& caFile = {});

}  // namespace Analytics
}  // namespace mira
