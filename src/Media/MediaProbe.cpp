// Reading what ffprobe says about a file, and the rules for what the TV's own player can play.
#include "Media/MediaProbe.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <map>

#include "Platform/Runtime/Json.h"
#include "Platform/Runtime/JsonText.h"
#include "Platform/Runtime/LanguageTable.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/Process.h"

namespace mira {

namespace fs = std::filesystem;
using nlohmann::json;

const std::set<std::string>& MediaProbe::castVideo() {
    static const auto& s = *new std::set<std::string>{"h264", "hevc", "vp8", "vp9", "av1"};
    return s;
}

const std::set<std::string>& MediaProbe::castAudio() {
    static const auto& s = *new std::set<std::string>{"aac", "mp3", "opus", "vorbis"};
    return s;
}

const std::vector<std::string>& MediaProbe::castContainers() {
    static const auto& v = *new std::vector<std::string>{"mov,mp4", "matroska", "webm", "mp3", "ogg", "wav", "flac"};
    return v;
}

const std::set<std::string>& MediaProbe::textSubtitles() {
    static const auto& s = *new std::set<std::string>{"subrip", "ass", "ssa", "mov_text", "webvtt", "text", "srt"};
    return s;
}

namespace {
// ffprobe describes streams and the container in a few kilobytes; tags make it longer.
constexpr size_t kMaxProbeOutput = 16 * 1024 * 1024;

// Field readers that never throw: a missing field or one of another type is absent.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A JSON number with an exact value that fits an int.
std::optional<int> integer(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        return u <= uint64_t(INT_MAX) ? std::optional<int>(int(u)) : std::nullopt;
    }
    if (v->is_number_integer()) {
        auto i = v->get<int64_t>();
        return i >= INT_MIN && i <= INT_MAX ? std::optional<int>(int(i)) : std::nullopt;
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= INT_MIN && d <= INT_MAX) return int(d);
    }
    return std::nullopt;
}

// The whole text as a number, or none (no spaces, no trailing characters; locale-independent).
template <typename T>
std::optional<T> wholeNumber(const std::optional<std::string>& s) {
    if (!s || s->empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), value);
    if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
    return value;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

void removeAll(std::string& s, const std::string& what) {
    if (what.empty()) return;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool meaningful(const std::optional<std::string>& code) { return code && !code->empty() && *code != "und"; }

// "English" for a track titled "[SRT] English"; "German · Forced" for a German one titled "Forced".
std::string subtitleName(const json& tags, int k) {
    auto language = text(tags, "language");
    std::string name = MediaProbe::languageName(language).value_or("Track " + std::to_string(k + 1));
    std::string title = text(tags, "title").value_or("");
    removeAll(title, "[SRT]");
    removeAll(title, "[");
    removeAll(title, "]");
    title = trimmed(title);
    if (title.empty() || sameIgnoringCase(title, name)) return name;
    removeAll(title, name);
    title = trimmed(title);
    return title.empty() ? name : name + " · " + title;
}

}  // namespace

std::optional<MediaProbe> MediaProbe::fromJson(const std::string& output) {
    // The tool's output carries the file's own tags: bounded like any text from outside.
    auto parsed = JsonText::parseObject(output, kMaxProbeOutput);
    if (!parsed) return std::nullopt;
    const json& top = *parsed;
    // Never destroyed: a probe on a worker thread may still read it while the process exits.
    static const json& none = *new json(json::object());
    const json* streams = member(top, "streams");
    const json* formatField = member(top, "format");
    const json& format = formatField && formatField->is_object() ? *formatField : none;

    MediaProbe p;
    const json* video = nullptr;
    int subtitleStreams = 0;
    if (streams && streams->is_array()) {
        for (const json& s : *streams) {
            if (!s.is_object()) continue;  // not a stream at all
            auto type = text(s, "codec_type");
            if (!type) continue;
            static const json& noTags = *new json(json::object());
            const json* tagsField = member(s, "tags");
            const json& tags = tagsField && tagsField->is_object() ? *tagsField : noTags;
            if (*type == "video" && !video) {
                // Cover art is a video stream marked as an attached picture.
                const json* disposition = member(s, "disposition");
                if (!(disposition && integer(*disposition, "attached_pic") == 1)) video = &s;
            } else if (*type == "audio") {
                AudioTrack t;
                t.id = int(p.audioTracks.size());
                t.codec = text(s, "codec_name").value_or("?");
                t.channels = integer(s, "channels").value_or(2);
                t.language = text(tags, "language");
                t.title = text(tags, "title");
                p.audioTracks.push_back(std::move(t));
            } else if (*type == "subtitle") {
                int k = subtitleStreams++;
                auto codec = text(s, "codec_name");
                if (codec && textSubtitles().count(*codec)) {
                    p.subtitles.push_back(SubtitleTrack{"s" + std::to_string(k), subtitleName(tags, k),
                                                        twoLetter(text(tags, "language")),
                                                        SubtitleTrack::Source::embedded(k)});
                } else {
                    ++p.pictureSubtitles;
                }
            }
        }
    }

    p.container = text(format, "format_name").value_or("");
    auto duration = wholeNumber<double>(text(format, "duration"));
    // An infinite, undefined or negative length is as good as unknown.
    p.duration = duration && std::isfinite(*duration) && *duration >= 0 ? *duration : 0;
    p.bitRate = wholeNumber<long long>(text(format, "bit_rate")).value_or(0);
    if (video) {
        p.videoCodec = text(*video, "codec_name");
        p.width = integer(*video, "width").value_or(0);
        p.height = integer(*video, "height").value_or(0);
        auto transfer = text(*video, "color_transfer");
        p.isHDR = transfer == "smpte2084" || transfer == "arib-std-b67";
    }
    return p;
}

std::optional<MediaProbe> MediaProbe::probe(const fs::path& file, double seconds) {
    auto ffprobe = tool("ffprobe");
    if (!ffprobe) return std::nullopt;
    // An absolute path never reads as an option ("-…") or a protocol ("concat:…") to the tool.
    std::error_code ec;
    fs::path path = fs::absolute(file, ec);
    if (ec || path.empty()) return std::nullopt;
    ProcessOptions options;
    options.out = ProcessStream::capture;
    auto process = Process::spawn(
        *ffprobe, {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", path.string()}, options);
    if (!process) return std::nullopt;
    // A pipe or a stalled network folder would keep the tool, and its caller's queue, waiting for ever.
    if (!process->waitFor(seconds)) {
        process->kill();
        Log::info("ffprobe gave no answer in time; the file is not read");
        return std::nullopt;
    }
    auto status = process->wait();
    auto probe = fromJson(process->output());
    // A file the tool cannot open still gets an empty object ("{}"): that is a failure, not an
    // empty file. Otherwise the output counts, whatever the status (damaged files still say much).
    if (probe && status != 0 && probe->container.empty()) return std::nullopt;
    return probe;
}

bool MediaProbe::containerSupported() const {
    for (const auto& c : castContainers())
        if (container.find(c) != std::string::npos) return true;
    return false;
}

std::string MediaProbe::resolutionName() const { return widthClassName(width); }

bool MediaProbe::playsDirectly(int audioTrack) const {
    if (videoCodec && !castVideo().count(*videoCodec)) return false;
    if (!containerSupported()) return false;
    if (audioTrack >= 0 && size_t(audioTrack) < audioTracks.size() && !castAudio().count(audioTracks[audioTrack].codec))
        return false;
    // Only the first audio track plays without conversion.
    return audioTrack == 0;
}

std::optional<std::string> MediaProbe::conversionReason(int audioTrack) const {
    if (videoCodec && !castVideo().count(*videoCodec)) return codecName(*videoCodec) + " video";
    if (audioTrack >= 0 && size_t(audioTrack) < audioTracks.size()) {
        const auto& codec = audioTracks[audioTrack].codec;
        if (!castAudio().count(codec)) return codecName(codec) + " sound";
    }
    if (!containerSupported()) return "this file format";
    if (audioTrack != 0) return "the selected audio track";
    return std::nullopt;
}

std::string MediaProbe::codecName(const std::string& codec) {
    static const auto& names = *new std::map<std::string, std::string>{
        {"eac3", "Dolby Digital Plus"}, {"ac3", "Dolby Digital"}, {"truehd", "Dolby TrueHD"}, {"dts", "DTS"},
        {"aac", "AAC"},   {"mp3", "MP3"},   {"opus", "Opus"},     {"flac", "FLAC"},
        {"vorbis", "Vorbis"}, {"hevc", "HEVC"}, {"h264", "H.264"}, {"mpeg4", "MPEG-4 (DivX/Xvid)"},
        {"mpeg2video", "MPEG-2"}};
    auto it = names.find(codec);
    return it != names.end() ? it->second : upper(codec);
}

std::optional<std::string> MediaProbe::languageName(const std::optional<std::string>& code) {
    if (!meaningful(code)) return std::nullopt;
    return LanguageTable::system().name(*code).value_or(upper(*code));
}

std::optional<std::string> MediaProbe::twoLetter(const std::optional<std::string>& code) {
    if (!meaningful(code)) return std::nullopt;
    return LanguageTable::system().alpha2(*code).value_or(*code);
}

std::string MediaProbe::AudioTrack::label() const {
    std::vector<std::string> parts;
    if (auto name = languageName(language)) parts.push_back(*name);
    parts.push_back(codecName(codec));
    if (channels == 2) parts.push_back("Stereo");
    if (channels == 6) parts.push_back("5.1");
    if (channels == 8) parts.push_back("7.1");
    if (title && !title->empty() && parts.size() <= 2) parts.push_back(*title);
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " · ") + part;
    return out;
}

}  // namespace mira
