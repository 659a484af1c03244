#pragma once
// A private PulseAudio server for tests: no system configuration, a null sink with a given
// name and rate, a native socket in its own runtime folder. It sets PULSE_SERVER for this
// process (and so for every child it starts) until it is destroyed, and stops with the object.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Kit/ChildProcess.h"
#include "Kit/Environment.h"

namespace mira::test {

class PulseServer {
   public:
    struct Options {
        std::string sinkName = "mira_test_sink";
        uint32_t rate = 48000;
        uint8_t channels = 2;
        std::string format = "s16le";
        // A server already running (PipeWire's Pulse server, say): only the null sink is added,
        // as the default output, and nothing is started.
        std::string existingServer{};
    };
    PulseServer() : PulseServer(Options{}) {}
    // Starts the server and waits (up to 20 s) until it answers; check ok().
    explicit PulseServer(const Options& options);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return ok_; }
    // "unix:<runtime dir>/native", also exported as PULSE_SERVER.
    const std::string& address() const { return address_; }
    const std::string& sinkName() const { return options_.sinkName; }
    std::string monitorName() const { return options_.sinkName + ".monitor"; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // The server's own log (stderr), for failure messages.
    std::string log() const;

    // Adds another null sink; true when the server accepted it.
    bool addNullSink(const std::string& name, uint32_t rate = 48000, uint8_t channels = 2);

    // Plays a WAV file into `sink` (empty: the default sink) with paplay until it ends or the
    // returned process is destroyed.
    std::unique_ptr<ChildProcess> play(const std::filesystem::path& wav, const std::string& sink = {}) const;
    // Plays a sine tone (16-bit stereo WAV made on the fly) for `seconds`.
    std::unique_ptr<ChildProcess> playTone(const std::string& sink = {}, double seconds = 30, double hz = 440,
                                           uint32_t rate = 48000) const;
    // Waits (up to `seconds`) until a playback stream plays on `sink`: a player has started.
    bool waitForStreamOn(const std::string& sink, double seconds = 20) const;
    // Records `source` for `seconds` of audio and returns the peak absolute sample (0…1),
    // or -1 when recording failed.
    double peak(const std::string& source, double seconds = 0.5) const;

    void stop();

   private:
    Options options_;
    TempDir dir_{"mira-pulse-"};
    ScopedEnvironment env_;  // PULSE_SERVER
    std::string address_;
    std::unique_ptr<ChildProcess> process_;
    bool ok_ = false;
};

// Writes a 16-bit PCM WAV file with a sine tone.
void writeToneWav(const std::filesystem::path& file, double seconds, double hz, uint32_t rate = 48000,
                  uint16_t channels = 2, double amplitude = 0.5);

}  // namespace mira::test
