#pragma once
// Converts a media file on the fly to an HLS stream of fragmented-MP4 segments with the external
// ffmpeg, into a private temporary folder that the file server hands to the TV while it grows.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Media/MediaProbe.h"
#include "Media/MediaQuality.h"
#include "Platform/Runtime/Dispatch.h"

namespace mira {

class Process;
class ScratchFolder;

class HLSTranscoder : public std::enable_shared_from_this<HLSTranscoder> {
public:
    using ToolFinder = std::function<std::optional<std::string>()>;

    // Picks the folder name; creates nothing on disk. `findTool` answers where ffmpeg is
    // (MediaProbe::tool("ffmpeg") when not given); tests hand in a stand-in. The playlist watch
    // and the folder's removal run on a queue of `scheduler`, in its time.
    static std::shared_ptr<HLSTranscoder> make(ToolFinder findTool = {},
                                               std::shared_ptr<Scheduler> scheduler = Scheduler::system());
    // A converter released without stop() still ends its ffmpeg and removes its folder.
    ~HLSTranscoder();
    HLSTranscoder(const HLSTranscoder&) = delete;
    HLSTranscoder& operator=(const HLSTranscoder&) = delete;

    // Starts ffmpeg at `startAt` seconds into `file`, in copy mode without a rung. At most one of
    // the callbacks is called, once, on the converter's queue; a failure before ffmpeg runs calls
    // `failed` on this thread before start returns. Neither is called after stop().
    void start(const std::filesystem::path& file, const MediaProbe& probe, int audioTrack,
               const std::optional<MediaRung>& rung, double startAt, std::function<void()> ready,
               std::function<void(const std::string&)> failed);
    // Ends ffmpeg (the termination signal, then the kill 1.5 s later in the converter's time) and
    // removes the folder 2 s later.
    void stop();
    // Seconds of media the playlist lists so far.
    double convertedSeconds() const;
    // True once ffmpeg has exited, for any reason.
    bool finished() const { return finished_->load(); }
    const std::filesystem::path& outputDir() const { return outputDir_; }

    // ffmpeg's argument list for one conversion; pure apart from making a relative `file` absolute.
    static std::vector<std::string> arguments(const std::filesystem::path& file, const MediaProbe& probe,
                                              int audioTrack, const std::optional<MediaRung>& rung,
                                              double startAt, const std::filesystem::path& outputDir);
    // Sum of the playlist's "#EXTINF:" durations.
    static double playlistSeconds(const std::string& playlist);

private:
    HLSTranscoder(ToolFinder findTool, std::shared_ptr<Scheduler> scheduler);
    void tick();
    void report(bool ok);

    const std::filesystem::path outputDir_;
    ToolFinder findTool_;
    const std::shared_ptr<Queue> queue_;  // the playlist watch and the folder's removal

    mutable std::mutex lock_;  // guards the fields below
    std::shared_ptr<Process> process_;
    std::shared_ptr<Timer> watcher_;
    std::function<void()> ready_;
    std::function<void(const std::string&)> failed_;
    std::shared_ptr<ScratchFolder> folder_;  // made by start, removed 2 s after stop
    bool stopped_ = false;

    std::atomic<int> ticks_{0};
    // Shared with ffmpeg's end callback, which may run after the converter has gone.
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stoppedByUs_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace mira
