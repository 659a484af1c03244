#include "Support/AudioPermission.h"

#include <mutex>

#include "Platform/Audio/Pulse.h"
#include "Platform/Runtime/Defaults.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/SystemInfo.h"

namespace mira {

namespace {
constexpr double kPulseTimeout = 3.0;
const char* const kMutedKey = "mutedOutputDeviceUID";

// Null when no sound server answers.
std::shared_ptr<PulseClient> pulse() {
    auto client = PulseClient::connect({}, kPulseTimeout);
    return client ? std::move(client).value() : nullptr;
}
}  // namespace

AudioCapturePermission::Status AudioCapturePermission::status() {
    auto client = pulse();
    return client && client->serverName() ? Status::granted : Status::undetermined;
}

bool AudioCapturePermission::request(std::function<void(bool)>) { return false; }

const char* const MacSpeakers::silentSinkName = "miravellon_silent";

namespace {
std::mutex& speakersLock() {
    static std::mutex mu;
    return mu;
}

bool ours(const PulseStreamInfo& stream) {
    auto it = stream.properties.find("application.process.id");
    return it != stream.properties.end() && it->second == std::to_string(SystemInfo::processId());
}

std::optional<PulseSinkInfo> findSink(const std::vector<PulseSinkInfo>& sinks, const std::string& name) {
    for (const auto& s : sinks)
        if (s.name == name) return s;
    return std::nullopt;
}

// Moves every playback stream from one sink to another, and this program's recordings of the
// first sink's monitor to the second's, so a running capture keeps hearing the sound.
void reroute(PulseClient& client, const PulseSinkInfo& from, const PulseSinkInfo& to, bool allRecordings) {
    for (const auto& input : client.sinkInputs())
        if (input.device == from.index) client.moveSinkInput(input.index, to.name);
    auto monitor = client.sourceInfo(from.monitorSource);
    if (!monitor) return;
    for (const auto& output : client.sourceOutputs())
        if (output.device == monitor->index && (allRecordings || ours(output)))
            client.moveSourceOutput(output.index, to.monitorSource);
}

// Moves everything off the private sink and removes it.
void removeSilentSink(PulseClient& client, const std::optional<PulseSinkInfo>& back) {
    auto sinks = client.sinks();
    auto silent = findSink(sinks, MacSpeakers::silentSinkName);
    if (!silent) return;
    std::optional<PulseSinkInfo> target = back;
    if (!target)
        for (const auto& s : sinks)
            if (s.name != silent->name) target = s;
    if (target) {
        if (client.defaultSinkName() == silent->name) client.setDefaultSink(target->name);
        reroute(client, *silent, *target, true);
    }
    if (silent->ownerModule != UINT32_MAX) client.unloadModule(silent->ownerModule);
}
}  // namespace

std::optional<bool> MacSpeakers::isMuted(const std::string& uid) {
    auto client = pulse();
    if (!client) return std::nullopt;
    auto info = client->sinkInfo(uid);
    if (!info) return std::nullopt;
    return info->muted;
}

void MacSpeakers::mute() {
    std::lock_guard lk(speakersLock());
    Defaults& defaults = Defaults::standard();
    if (defaults.string(kMutedKey)) return;  // already muted by us: that device stays the one to restore
    auto client = pulse();
    if (!client) return;
    auto uid = client->defaultSinkName();
    if (!uid || *uid == silentSinkName) return;
    auto device = client->sinkInfo(*uid);
    if (!device || device->muted) return;  // left alone: the user's own mute stays theirs

    // Remember first: a crash at any later step is then repaired by the next restore().
    defaults.set(kMutedKey, *uid);
    // Muting a sink with software volume also silences its monitor, which is what we record.
    // So the sound goes to a private sink instead, and the real device is muted.
    auto module = client->loadModule("module-null-sink", std::string("sink_name=") + silentSinkName +
                                                             " rate=" + std::to_string(device->rate) +
                                                             " channels=" + std::to_string(device->channels) +
                                                             " sink_properties=device.description=Miravellon");
    auto silent = module ? client->sinkInfo(silentSinkName) : std::nullopt;
    bool ok = silent && client->setDefaultSink(silentSinkName);
    if (ok) reroute(*client, *device, *silent, false);
    ok = ok && client->setSinkMute(*uid, true);
    if (!ok) {
        removeSilentSink(*client, device);
        defaults.remove(kMutedKey);
        Log::info("This output device can't be muted");
        return;
    }
    Log::info("Mac speakers muted (Silent Mac)");
}

void MacSpeakers::restore() {
    std::lock_guard lk(speakersLock());
    Defaults& defaults = Defaults::standard();
    auto uid = defaults.string(kMutedKey);
    if (!uid) return;
    defaults.remove(kMutedKey);  // first: a failed unmute is not retried, a vanished device is forgotten
    auto client = pulse();
    if (!client) return;
    auto device = client->sinkInfo(*uid);
    bool restored = device && client->setSinkMute(*uid, false);
    removeSilentSink(*client, device);
    if (restored) Log::info("Mac speakers restored");
}

}  // namespace mira
