#pragma once
// The system-audio recording permission and "Silent Mac" (the computer's own speakers muted
// while a cast plays the sound on the TV).
#include <functional>
#include <optional>
#include <string>

namespace mira {

namespace AudioCapturePermission {
enum class Status { granted = 0, denied = 1, undetermined = 2 };
// Granted when the sound server answers (recording its monitor needs nothing more on Linux);
// undetermined when it does not. Never cached.
Status status();
// There is no permission prompt to show on Linux: returns false and never calls `completion`,
// so the caller takes its "cannot ask" road.
bool request(std::function<void(bool granted)> completion);
}  // namespace AudioCapturePermission

namespace MacSpeakers {
// Silences the default output device and remembers it under "mutedOutputDeviceUID", so that a
// run that ends without restore() is repaired at the next launch. The sound keeps reaching this
// program's recordings: playback is routed to a private null sink whose monitor is recorded.
void mute();
// Unmutes the remembered device (not the current default) and undoes the routing.
void restore();
// Whether the output device with this UID (a sink name) is muted; absent when it cannot be read.
std::optional<bool> isMuted(const std::string& uid);
// The private sink that carries the sound while the speakers are silenced.
extern const char* const silentSinkName;
}  // namespace MacSpeakers

}  // namespace mira
