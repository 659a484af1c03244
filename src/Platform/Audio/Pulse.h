#pragma once
// A PulseAudio client (libpulse with its threaded main loop). Every call waits at most the
// client's time-out and reports failure instead of hanging when the server does not answer.
// Calls must not be made from a record stream's data callback (it runs on the client's loop).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/Error.h"

namespace mira {

struct PulseSinkInfo {
    uint32_t index = 0;
    std::string name;  // the stable identifier, used as the device UID
    std::string description;
    std::string monitorSource;  // name of the source that carries what the sink plays
    uint32_t rate = 0;
    uint8_t channels = 0;
    std::string sampleFormat;  // e.g. "float32le", "s16le"
    bool muted = false;
    bool hardwareVolume = false;
    uint32_t ownerModule = UINT32_MAX;  // the module that created the sink, UINT32_MAX if none
    std::string driver;  // e.g. "module-null-sink.c"
};

struct PulseSourceInfo {
    uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorOfSink;  // empty unless this is a sink's monitor
    uint32_t rate = 0;
    uint8_t channels = 0;
    std::string sampleFormat;
    bool muted = false;
};

// A playback stream (sink input) or a record stream (source output) of any client.
struct PulseStreamInfo {
    uint32_t index = 0;
    uint32_t device = 0;  // sink index for sink inputs, source index for source outputs
    std::string name;
    std::map<std::string, std::string> properties;  // e.g. "application.process.id"
};

struct PulseServerInfo {
    std::string name;  // e.g. "pulseaudio"
    std::string version;
    std::string defaultSink;
    std::string defaultSource;
};

struct PulseModuleInfo {
    uint32_t index = 0;
    std::string name;
    std::string argument;
};

class PulseRecordStream;

class PulseClient : public std::enable_shared_from_this<PulseClient> {
public:
    // Failures are Errors of this domain whose code is a PulseAudio error number (PA_ERR_…).
    static constexpr const char* kDomain = "Pulse";

    // Connects to `server` (a PulseAudio server address; empty: $PULSE_SERVER or the user's
    // default server). Never starts a server. An error when no server answers in time.
    static Result<std::shared_ptr<PulseClient>> connect(const std::string& server = {}, double timeoutSeconds = 5);
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    // False once the connection to the server is lost.
    bool connected() const;
    double timeout() const { return timeout_; }

    // Absent when the server does not answer.
    std::optional<PulseServerInfo> serverInfo();
    // The server's own name (e.g. "pulseaudio"), absent when it does not answer.
    std::optional<std::string> serverName();
    std::optional<std::string> defaultSinkName();
    std::optional<std::string> defaultSourceName();
    // `name` may be a sink name or "@DEFAULT_SINK@".
    std::optional<PulseSinkInfo> sinkInfo(const std::string& name);
    std::optional<PulseSourceInfo> sourceInfo(const std::string& name);
    std::vector<PulseSinkInfo> sinks();
    bool setSinkMute(const std::string& name, bool muted);
    bool setDefaultSink(const std::string& name);
    bool suspendSink(const std::string& name, bool suspend);

    std::vector<PulseStreamInfo> sinkInputs();
    std::vector<PulseStreamInfo> sourceOutputs();
    bool moveSinkInput(uint32_t index, const std::string& sinkName);
    bool moveSourceOutput(uint32_t index, const std::string& sourceName);

    // Calls `onAdded` with the index of each playback stream that appears from now on. It runs
    // on the client's loop thread: copy the index away, make no calls there. One handler per
    // client; an empty function ends the watch. False when the server refuses.
    bool watchNewSinkInputs(std::function<void(uint32_t index)> onAdded);

    std::vector<PulseModuleInfo> modules();
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& argument);
    bool unloadModule(uint32_t index);

    // The shortest fragment a recording asks of PipeWire's Pulse server (it sets the period of
    // the server's whole graph).
    static constexpr double kPipeWireFragmentSeconds = 0.04;
    struct RecordOptions {
        uint32_t rate = 0;        // 0: the source's own rate
        uint8_t channels = 0;     // 0: the source's own channel count
        double fragmentSeconds = 0.01;  // how much audio each callback carries, roughly
        std::string streamName = "Miravellon audio";
        // The clock of capturedBy (empty: the host clock), so sound and pictures share one.
        std::function<double()> clock;
    };
    // Interleaved float32 samples and the host time (seconds, CLOCK_MONOTONIC) by which their
    // first frame had certainly been captured: the chunk and all that still waits behind it were
    // readable then. `samples` is null for a hole: `frames` of sound the server lost.
    using OnData = std::function<void(const float* samples, size_t frames, double capturedBy)>;
    // Records `source` (for example "<sink>.monitor") as float32.
    // The callbacks run on this client's loop thread, which serves every call of the client:
    // they must be brief, never wait, and never call the client or release its last reference.
    Result<std::shared_ptr<PulseRecordStream>> record(const std::string& source, const RecordOptions& options,
                                                      OnData onData, std::function<void(const std::string&)> onFailed = {});

    struct Impl;

private:
    PulseClient() = default;
    std::unique_ptr<Impl> impl_;
    double timeout_ = 5;
    friend class PulseRecordStream;
};

class PulseRecordStream {
public:
    ~PulseRecordStream();  // stops
    uint32_t rate() const { return rate_; }
    uint8_t channels() const { return channels_; }
    const std::string& source() const { return source_; }
    // The stream's index on the server (a source output), for moving it.
    uint32_t index() const { return index_; }
    // Current recording latency in seconds (asked of the server), absent when unknown.
    std::optional<double> latency();
    // After stop() returns no callback runs any more. Idempotent.
    void stop();

    struct State;

private:
    friend class PulseClient;
    PulseRecordStream() = default;
    std::shared_ptr<PulseClient> client_;
    std::shared_ptr<State> state_;
    uint32_t rate_ = 0;
    uint8_t channels_ = 0;
    uint32_t index_ = 0;
    std::string source_;
};

}  // namespace mira
