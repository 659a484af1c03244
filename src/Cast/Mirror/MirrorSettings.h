#pragma once
// The settings of one mirroring session (the session's Config).
#include <cstdint>

#include "Media/AudioEncoder.h"
#include "Media/CaptureTarget.h"

namespace mira {

struct MirrorSettings {
    int64_t fps = 60;
    double bitrateMbps = 12.0;
    int64_t delayMs = 150;     // the receiver's playout buffer
    int64_t maxHeight = 1080;  // the stream is fitted to this height
    bool testPattern = false;  // synthetic picture, no sound
    bool audio = true;
    bool muteMac = true;  // silence the computer while its sound goes to the TV
    CaptureTarget target = CaptureTarget::mainDisplay();
    bool hideNotifications = false;
    int64_t audioBitrate = 128000;
    // The environment may change these three; the owner applies it (MirrorEnvironment::applyTo).
    int64_t audioFrameMs = 10;
    AudioEncoder::Codec audioCodec = AudioEncoder::Codec::opus;
    bool audioADTS = false;

    // Sound goes to the TV only with the screen, never with the test pattern.
    bool offersSound() const { return audio && !testPattern; }
};

}  // namespace mira
