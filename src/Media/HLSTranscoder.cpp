#include "Media/HLSTranscoder.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "Platform/Net/Crypto.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Files.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/Process.h"
#include "Platform/Runtime/ScratchFolder.h"

namespace mira {

namespace fs = std::filesystem;

namespace {

constexpr double kTick = 0.3;
constexpr int kTickLimit = 200;  // 200 ticks of 0.3 s: give up after a minute without two segments
constexpr double kStopGrace = 1.5;  // from the termination signal to the kill
constexpr const char* kCannotConvert = "Couldn't convert this file for the TV.";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Always with a decimal point, whatever locale the application has set.
std::string fixed3(double seconds) {
    char buffer[400];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    return std::string(buffer, r.ptr);
}

// The first `count` characters of `bytes` read as UTF-8, each malformed sequence replaced by U+FFFD.
std::string utf8Prefix(std::string_view bytes, size_t count) {
    std::string out;
    size_t i = 0;
    for (size_t chars = 0; i < bytes.size() && chars < count; ++chars) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        size_t k = 1;
        while (len && k < len && i + k < bytes.size() && (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80)
            cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k++]) & 0x3F);
        const uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (len && k == len && cp >= least && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF))
            out.append(bytes.substr(i, len));
        else
            out += "\xEF\xBF\xBD";
        i += len ? k : 1;
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

}  // namespace

std::shared_ptr<HLSTranscoder> HLSTranscoder::make(ToolFinder findTool, std::shared_ptr<Scheduler> scheduler) {
    return std::shared_ptr<HLSTranscoder>(new HLSTranscoder(std::move(findTool), std::move(scheduler)));
}

HLSTranscoder::HLSTranscoder(ToolFinder findTool, std::shared_ptr<Scheduler> scheduler)
    : outputDir_(Files::temporaryDirectory() / ("Miravellon-HLS-" + Crypto::uuid().substr(0, 8))),
      findTool_(std::move(findTool)),
      queue_(scheduler->makeQueue("hls.transcoder")) {}

HLSTranscoder::~HLSTranscoder() { stop(); }

std::vector<std::string> HLSTranscoder::arguments(const fs::path& file, const MediaProbe& probe, int audioTrack,
                                                  const std::optional<MediaRung>& rung, double startAt,
                                                  const fs::path& outputDir) {
    std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostdin"};
    // Decoding is left to software: there is no hardware decoder to ask for here.
    if (std::isfinite(startAt) && startAt > 0) a.insert(a.end(), {"-ss", fixed3(startAt)});
    // An absolute path is never read as an option, a protocol or standard input.
    a.insert(a.end(), {"-i", (file.is_absolute() ? file : fs::absolute(file)).string(), "-map", "0:V:0?"});

    const bool hasAudio = !probe.audioTracks.empty();
    // The caller picks among the probe's tracks; anything else falls back to the first one.
    const size_t track = audioTrack >= 0 && size_t(audioTrack) < probe.audioTracks.size() ? size_t(audioTrack) : 0;
    if (hasAudio) a.insert(a.end(), {"-map", "0:a:" + std::to_string(track) + "?"});

    if (!probe.videoCodec) {
        a.push_back("-vn");
    } else if (!rung) {
        // Copied only when the TV plays it and fragmented MP4 can carry it (VP8 it cannot).
        static const std::set<std::string> fmp4Video{"h264", "hevc", "vp9", "av1"};
        if (MediaProbe::castVideo().count(*probe.videoCodec) && fmp4Video.count(*probe.videoCodec)) {
            a.insert(a.end(), {"-c:v", "copy"});
            if (*probe.videoCodec == "hevc") a.insert(a.end(), {"-tag:v", "hvc1"});
        } else {
            a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "10M", "-maxrate", "14M",
                               "-profile:v", "high", "-pix_fmt", "yuv420p"});
        }
    } else {
        const bool hevc = rung->width > 1920 || probe.isHDR;
        std::string filter = rung->width < probe.width ? "scale=" + std::to_string(rung->width) + ":-2," : "";
        filter += probe.isHDR ? "format=p010le" : "format=yuv420p";
        a.insert(a.end(), {"-vf", filter});
        if (hevc)
            // x265 prints its own banner on standard error; keep that for real errors.
            a.insert(a.end(), {"-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=error",
                               "-tag:v", "hvc1", "-profile:v", probe.isHDR ? "main10" : "main"});
        else
            a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high"});
        const long long k = rung->bitRate / 1000;
        a.insert(a.end(), {"-b:v", std::to_string(k) + "k", "-maxrate", std::to_string(k * 14 / 10) + "k", "-bufsize",
                           std::to_string(k * 2) + "k", "-force_key_frames", "expr:gte(t,n_forced*2)"});
    }

    if (hasAudio) {
        if (probe.audioTracks[track].codec == "aac")
            a.insert(a.end(), {"-c:a", "copy"});
        else
            a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2", "-ar", "48000"});
    }

    a.insert(a.end(), {"-sn", "-f", "hls", "-hls_time", rung ? "4" : "6", "-hls_playlist_type", "event",
                       "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                       (outputDir / "seg_%05d.m4s").string(), (outputDir / "index.m3u8").string()});
    return a;
}

double HLSTranscoder::playlistSeconds(const std::string& playlist) {
    static const std::string tag = "#EXTINF:";
    double total = 0;
    size_t start = 0;
    while (start < playlist.size()) {
        size_t end = playlist.find('\n', start);
        if (end == std::string::npos) end = playlist.size();
        std::string_view line(playlist.data() + start, end - start);
        start = end + 1;
        if (line.substr(0, tag.size()) != tag) continue;
        std::string_view rest = line.substr(tag.size());
        // The first non-empty piece before a comma is the duration.
        while (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
        std::string_view piece = rest.substr(0, rest.find(','));
        double value = 0;
        auto r = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // Only a whole, finite number counts, so one odd line cannot make the stream look endless.
        if (!piece.empty() && r.ec == std::errc() && r.ptr == piece.data() + piece.size() && std::isfinite(value))
            total += value;
    }
    return total;
}

double HLSTranscoder::convertedSeconds() const { return playlistSeconds(readFile(outputDir_ / "index.m3u8")); }

void HLSTranscoder::start(const fs::path& file, const MediaProbe& probe, int audioTrack,
                          const std::optional<MediaRung>& rung, double startAt, std::function<void()> ready,
                          std::function<void(const std::string&)> failed) {
    auto fail = [&](const std::string& message) {
        if (failed) failed(message);
    };
    auto tool = findTool_ ? findTool_() : MediaProbe::tool("ffmpeg");
    if (!tool) return fail("The converter (ffmpeg) isn't available.");

    removeAbandonedToolFolders();
    // Our own folder or none: ffmpeg never writes into a folder someone else prepared.
    std::shared_ptr<ScratchFolder> folder = ScratchFolder::make(outputDir_);
    if (!folder) {
        Log::info("Couldn't create the conversion folder " + outputDir_.filename().string());
        return fail(kCannotConvert);
    }
    {
        std::lock_guard g(lock_);
        folder_ = folder;
    }

    auto args = arguments(file, probe, audioTrack, rung, startAt, outputDir_);
    ProcessOptions options;
    options.err = ProcessStream::capture;
    options.captureLimit = 64 * 1024;  // only the start of it is ever logged
    // Our stand-in for the system's termination handler, on the process's own thread; it holds
    // only what it sets, never the converter or the process.
    options.onEnd = [finished = finished_, stopped = stoppedByUs_](std::optional<int> status,
                                                                  const std::string& errors) {
        finished->store(true);
        // ffmpeg answers the termination signal with a status of its own; that end is ours, not a failure.
        if (status && *status != 0 && !stopped->load())
            Log::info("ffmpeg exited " + std::to_string(*status) + ": " + utf8Prefix(errors, 300));
        else
            Log::info("Conversion finished");
    };
    auto spawned = Process::spawn(*tool, args, options);
    if (!spawned) return fail("Couldn't start the converter: " + spawned.error().message());
    std::shared_ptr<Process> process = std::move(spawned).value();

    std::string shown = "Converting for TV playback: ffmpeg";
    for (auto& arg : args)
        if (arg.empty() || arg[0] != '/') shown += " " + arg;
    Log::info(shown);

    std::weak_ptr<HLSTranscoder> weak = weak_from_this();
    {
        std::lock_guard g(lock_);
        process_ = process;
        ready_ = std::move(ready);
        failed_ = std::move(failed);
        watcher_ = Timer::repeating(
            queue_, kTick,
            [weak] {
                if (auto self = weak.lock()) self->tick();
            },
            kTick);
    }
}

void HLSTranscoder::tick() {
    const int ticks = ++ticks_;
    // Read before the playlist: once ffmpeg has exited, the playlist read after it is final.
    const bool exited = finished_->load();
    const size_t pieces = occurrences(readFile(outputDir_ / "index.m3u8"), "#EXTINF") + 1;
    if (pieces > 2)
        report(true);
    else if (exited)
        report(pieces == 2);
    else if (ticks > kTickLimit)
        report(false);
}

void HLSTranscoder::report(bool ok) {
    std::function<void()> ready;
    std::function<void(const std::string&)> failed;
    {
        std::lock_guard g(lock_);
        if (stopped_ || !watcher_) return;  // stopped, or another tick has already answered
        watcher_->cancel();
        watcher_.reset();
        ready.swap(ready_);
        failed.swap(failed_);
    }
    if (ok) {
        if (ready) ready();
    } else if (failed) {
        failed(kCannotConvert);
    }
}

void HLSTranscoder::stop() {
    std::shared_ptr<Process> process;
    std::shared_ptr<ScratchFolder> folder;
    {
        std::lock_guard g(lock_);
        stopped_ = true;
        if (watcher_) watcher_->cancel();
        ready_ = nullptr;
        failed_ = nullptr;
        process.swap(process_);
        folder.swap(folder_);
    }
    if (process) {
        stoppedByUs_->store(true);
        // An ffmpeg stuck on a stalled input ignores the termination signal: it is killed before
        // its folder goes. The delayed kill owns the process until then; dropping it joins its thread.
        process->terminate();
        queue_->asyncAfter(kStopGrace, [process] { process->kill(); });
    }
    if (folder)
        queue_->asyncAfter(2.0, [folder] {
            std::error_code ec;
            fs::remove_all(folder->path(), ec);
        });
}

}  // namespace mira
