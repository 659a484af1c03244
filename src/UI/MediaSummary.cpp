/*
 * Turns a media file into a single line of text, from what ffprobe and the file system report.
 * describe() moves the work to a background queue, where read() runs ffprobe, fromProbeJson()
 * picks the facts out of its JSON and line() words them; the text then returns through the main
 * queue. A fact that can't be had stays empty and its part drops out of the line, so a failed step
 * shortens the text instead of reporting an error.
 */
#include "UI/MediaSummary.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "Media/MediaProbe.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Json.h"
#include "Platform/Runtime/JsonText.h"
#include "Platform/Runtime/NumberText.h"
#include "Platform/Runtime/Process.h"

namespace mira::MediaSummary {

using nlohmann::json;

namespace {

// Arguments the pattern does not use are ignored, so a two-field pattern can leave c at its
// default. The buffer is ample: hours from whole() have at most 16 digits.
std::string format(const char* pattern, long long a, long long b, long long c = 0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
    return buffer;
}

// A whole number within the integer range, else none.
std::optional<long long> whole(double value) {
    // NaN and the infinities go first, and 9.0e18 lies below the long long limit of about 9.22e18,
    // so the cast is defined. It drops the fraction: 59.9 becomes 59.
    if (!std::isfinite(value) || value < -9.0e18 || value > 9.0e18) return std::nullopt;
    return (long long)value;
}

std::optional<double> number(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        // ffprobe writes numbers with a dot whatever the locale; so does this reading.
        return parseDecimal(value.get<std::string>());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> duration(double seconds) {
    // The negated comparison refuses NaN along with zero and negative values.
    if (!(seconds > 0)) return std::nullopt;
    auto s = whole(seconds);
    if (!s) return std::nullopt;
    if (*s < 3600) return format("%lld:%02lld", *s / 60, *s % 60);
    // 5700 seconds give 5700 / 3600 = 1, (5700 / 60) % 60 = 35 and 5700 % 60 = 0, hence 1:35:00.
    return format("%lld:%02lld:%02lld", *s / 3600, (*s / 60) % 60, *s % 60);
}

std::string byteCount(uint64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes);
    int unit = -1;
    // The limit is 999.5, not 1000, so that rounding can't print "1000 KB": 999500 bytes move on
    // to 0.9995 MB and come out as "1 MB". At least 1000 bytes arrive here, so the loop runs at
    // least once and unit is a valid index after it.
    while (value >= 999.5 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    // Kilobytes whole, megabytes with one decimal, larger units with two; no trailing zeros.
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    // With a dot under any locale: the toolkit sets the user's locale for the whole process.
    std::string text = formatC("%.*f", decimals, value);
    // Text without a dot is left alone, or "120" kilobytes would shrink to "12". With a dot,
    // "2.10" becomes "2.1" and "2.00" becomes "2".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + " " + units[unit];
}

std::string line(const Facts& facts) {
    std::vector<std::string> parts;
    if (facts.duration)
        if (auto d = duration(*facts.duration)) parts.push_back(*d);
    if (facts.hasVideo) {
        if (facts.codecTag == "hvc1") parts.push_back("HEVC (may not play on some TVs)");
        if (facts.codecTag == "avc1") parts.push_back("H.264");
        if (facts.width && facts.height) {
            auto w = whole(*facts.width), h = whole(*facts.height);
            if (w && h) parts.push_back(std::to_string(*w) + "\u00D7" + std::to_string(*h));
        }
    }
    if (facts.bytes) parts.push_back(byteCount(*facts.bytes));
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " \u00B7 ") + part;
    return out;
}

Facts fromProbeJson(const std::string& text) {
    Facts facts;
    // The tool's output carries the file's own tags: bounded like any text from outside.
    auto parsed = JsonText::parseObject(text, 16 * 1024 * 1024);
    if (!parsed) return facts;
    const json& doc = *parsed;
    // Keys are tested with contains() before they are read, because operator[] on a const json is
    // undefined for a missing key.
    if (doc.contains("format") && doc["format"].is_object() && doc["format"].contains("duration"))
        facts.duration = number(doc["format"]["duration"]);
    if (!doc.contains("streams") || !doc["streams"].is_array()) return facts;
    for (const auto& stream : doc["streams"]) {
        if (!stream.is_object() || !stream.contains("codec_type") || stream["codec_type"] != "video") continue;
        // Cover art of a song is a picture stream, not a video track.
        if (stream.contains("disposition") && stream["disposition"].is_object() &&
            stream["disposition"].contains("attached_pic") && stream["disposition"]["attached_pic"] == 1)
            continue;
        facts.hasVideo = true;
        if (stream.contains("codec_tag_string") && stream["codec_tag_string"].is_string())
            facts.codecTag = stream["codec_tag_string"].get<std::string>();
        if (stream.contains("width")) facts.width = number(stream["width"]);
        if (stream.contains("height")) facts.height = number(stream["height"]);
        // The first real video track decides; a later one would overwrite its tag and size.
        break;
    }
    return facts;
}

Facts read(const std::filesystem::path& file, double deadline) {
    Facts facts;
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(file, ec);
    if (ec) return facts;
    if (auto ffprobe = MediaProbe::tool("ffprobe")) {
        ProcessOptions options;
        options.out = ProcessStream::capture;
        options.captureLimit = size_t(4) << 20;
        // An absolute path never reads as an option or a protocol to the tool.
        auto process = Process::spawn(*ffprobe,
                                      {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                       path.string()},
                                      options);
        if (process) {
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline);
            // Polls every 20 ms until ffprobe ends or the deadline passes. An overrunning process
            // is terminated but still waited for before its output is read.
            while (!process->finished() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!process->finished()) process->terminate();
            process->wait();
            facts = fromProbeJson(process->output());
        }
    }
    // Read after the probe, whose result replaces the whole of facts and would erase a size set
    // earlier. It also runs when ffprobe is missing, so the line can still show the size alone.
    auto size = std::filesystem::file_size(path, ec);
    if (!ec) facts.bytes = size;
    return facts;
}

void describe(const std::optional<std::filesystem::path>& file, std::function<void(std::string)> done) {
    // Here done runs before describe() returns; on the other path it runs later from the main
    // queue, so a caller must cope with both.
    if (!file) {
        done("");
        return;
    }
    Queue::global(Priority::userInitiated)->async([file = *file, done = std::move(done)] {
        std::string text = line(read(file));
        Queue::main()->async([done, text] { done(text); });
    });
}

}  // namespace mira::MediaSummary
