#include "Media/SubtitleStore.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Media/MediaProbe.h"
#include "Platform/Net/Crypto.h"
#include "Platform/Runtime/Files.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/NumberText.h"
#include "Platform/Runtime/Process.h"
#include "Platform/Runtime/ScratchFolder.h"

namespace mira::SubtitleStore {

namespace fs = std::filesystem;

namespace {

struct Cache {
    std::mutex lock;
    std::map<std::string, Converted> entries;
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: prewarms may still finish during exit
    return *c;
}

struct ToolFinder {
    std::mutex lock;
    std::function<std::optional<std::string>()> find;
};

ToolFinder& toolFinder() {
    static ToolFinder* f = new ToolFinder();
    return *f;
}

std::optional<std::string> ffmpeg() {
    std::function<std::optional<std::string>()> find;
    {
        std::lock_guard<std::mutex> g(toolFinder().lock);
        find = toolFinder().find;
    }
    return find ? find() : MediaProbe::tool("ffmpeg");
}

// ffmpeg reads an input name as a protocol ("pipe:", "concat:", "-" for standard input) when it
// looks like one; an absolute name behind "file:" is always just that file.
std::string inputName(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return "file:" + (ec ? p : abs).string();
}

std::optional<Converted> lookUp(const std::string& k) {
    std::lock_guard<std::mutex> g(cache().lock);
    auto it = cache().entries.find(k);
    if (it == cache().entries.end()) return std::nullopt;
    return it->second;
}

// The whole file, or absent on any read error (a folder included).
std::optional<std::string> readFile(const fs::path& p) {
    auto data = Files::readWhole(p);
    if (!data) return std::nullopt;
    return std::move(*data);
}

bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // No overlong forms, surrogates or code points past U+10FFFF.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

std::optional<double> number(std::string_view s) {
    // Decimal only: an optional sign, digits with an optional fraction and exponent.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return std::nullopt;
    }
    if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A timing line rewritten: absent when the cue ends by `offset` + 50 ms (it goes); the line
// unchanged when its times do not parse.
struct Timing {
    enum { keep, drop, rewrite } action;
    std::string line;
};

Timing retime(std::string_view line, size_t arrow, double offset) {
    std::string_view startText = trimBlanks(line.substr(0, arrow));
    std::string_view rest = line.substr(arrow + 5);
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return {Timing::keep, {}};
    size_t e = rest.find(' ', b);
    std::string_view endText = rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    std::string_view settings = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    auto start = parse(startText), end = parse(endText);
    if (!start || !end) return {Timing::keep, {}};
    double newEnd = *end - offset;
    if (newEnd <= 0.05) return {Timing::drop, {}};
    std::string out = format(std::max(*start - offset, 0.0)) + " --> " + format(newEnd);
    if (!settings.empty()) out.append(" ").append(settings);
    return {Timing::rewrite, std::move(out)};
}

}  // namespace

const std::shared_ptr<Queue>& queue() {
    // Never destroyed: leaving the program must not wait for a conversion still running on it.
    static const auto* q = new std::shared_ptr<Queue>(Queue::make("subtitles.store", Priority::normal));
    return *q;
}

void setToolFinder(std::function<std::optional<std::string>()> finder) {
    std::lock_guard<std::mutex> g(toolFinder().lock);
    toolFinder().find = std::move(finder);
}

void prewarm(const fs::path& video, const std::vector<SubtitleTrack>& tracks) {
    if (tracks.empty()) return;
    Queue::global(Priority::utility)->async([video, tracks] {
        if (ffmpeg()) prepare(video, tracks);  // the result stays in the cache
    });
}

Converted prepare(const fs::path& video, const std::vector<SubtitleTrack>& tracks) {
    // Every conversion runs on the store's queue, so two calls for the same key never convert
    // twice: the second finds the first one's result.
    if (!queue()->isCurrent()) {
        Converted result;
        queue()->sync([&] { result = prepare(video, tracks); });
        return result;
    }
    const std::string k = key(video, tracks);
    if (auto hit = lookUp(k)) return *hit;
    auto tool = ffmpeg();
    if (!tool) return {};  // nothing converted, so nothing to remember

    // Exclusively created and private: a folder someone else prepared is never written into.
    removeAbandonedToolFolders();
    fs::path folder = Files::temporaryDirectory() / ("Miravellon-Subs-" + Crypto::uuid().substr(0, 8));
    // The converted files serve the whole run (the cache points at them): marked in use till its end.
    bool haveFolder = false;
    if (auto made = ScratchFolder::make(folder)) {
        haveFolder = true;
        static auto* kept = new std::vector<std::unique_ptr<ScratchFolder>>();  // on the store's queue only
        kept->push_back(std::move(made));
    }
    const double started = Dispatch::now();
    auto output = [&](const SubtitleTrack& t) { return folder / (t.id + ".vtt"); };
    auto head = [](const fs::path& input) {
        return std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", inputName(input)};
    };
    auto toWebVTT = [](std::vector<std::string>& args, const fs::path& out) {
        for (const char* a : {"-c:s", "webvtt", "-f", "webvtt"}) args.push_back(a);
        args.push_back(out.string());
    };
    auto mapEmbedded = [&](std::vector<std::string>& args, const SubtitleTrack& t) {
        args.push_back("-map");
        args.push_back("0:s:" + std::to_string(t.source.stream()));
        toWebVTT(args, output(t));
    };

    if (haveFolder) {
        std::vector<const SubtitleTrack*> embedded;
        for (auto& t : tracks)
            if (t.source.isEmbedded()) embedded.push_back(&t);
        if (!embedded.empty()) {
            auto all = head(video);
            for (auto* t : embedded) mapEmbedded(all, *t);
            if (!run(*tool, all)) {
                // One bad stream fails the combined run; alone, the others still convert.
                for (auto* t : embedded) {
                    auto one = head(video);
                    mapEmbedded(one, *t);
                    run(*tool, one);
                }
            }
        }
        for (auto& t : tracks) {
            if (t.source.isEmbedded()) continue;
            auto args = head(t.source.path());
            toWebVTT(args, output(t));
            run(*tool, args);
        }
    }

    Converted result;
    if (haveFolder) {
        for (auto& t : tracks) {
            std::error_code ec;
            fs::path out = output(t);
            auto size = fs::file_size(out, ec);
            // A header alone ("WEBVTT" and a blank line) is a failed conversion.
            if (!ec && size > 10) result[t.id] = out;
        }
    }
    Log::info(formatC("Subtitles ready: %d of %d tracks in %.1f s", int(result.size()), int(tracks.size()),
                      Dispatch::now() - started));

    // Also a partial or empty result: the same file and tracks are not tried again this run.
    std::lock_guard<std::mutex> g(cache().lock);
    cache().entries[k] = result;
    return result;
}

std::optional<Converted> ready(const fs::path& video, const std::vector<SubtitleTrack>& tracks) {
    return lookUp(key(video, tracks));
}

std::string key(const fs::path& video, const std::vector<SubtitleTrack>& tracks) {
    std::string k = video.string() + "|";
    if (auto modified = Files::modifiedTime(video)) {
        // Whole seconds and nanoseconds, so a file replaced within the same second is new too.
        char t[48];
        std::snprintf(t, sizeof t, "%lld.%09ld", (long long)modified->seconds, modified->nanoseconds);
        k += t;
    } else {
        k += "0";
    }
    k += "|";
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (i) k += ",";
        k += tracks[i].id;
    }
    for (auto& t : tracks)
        if (!t.source.isEmbedded()) k += t.source.path().string();
    return k;
}

namespace {
std::atomic<double> runLimit{defaultRunSeconds};
}  // namespace

void setRunSeconds(double seconds) { runLimit = seconds > 0 ? seconds : defaultRunSeconds; }

bool run(const std::string& tool, const std::vector<std::string>& args) {
    // A subtitle run reads the whole file; one on a stalled mount or a pipe must not hold the queue for ever.
    return Process::run(tool, args, runLimit.load());
}

std::optional<double> parse(std::string_view text) {
    double pieces[3];
    int n = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t colon = text.find(':', pos);
        if (colon == std::string_view::npos) colon = text.size();
        std::string_view piece = text.substr(pos, colon - pos);
        pos = colon + 1;
        if (piece.empty()) continue;
        if (n == 3) return std::nullopt;
        auto v = number(piece);
        if (!v) return std::nullopt;
        pieces[n++] = *v;
    }
    if (n == 0) return std::nullopt;
    static const double scale[3] = {1, 60, 3600};
    double total = 0;
    for (int i = 0; i < n; ++i) total += pieces[i] * scale[n - 1 - i];
    if (!std::isfinite(total)) return std::nullopt;
    return total;
}

std::string format(double seconds) {
    // About 285,000 years: far beyond any media, and well inside a 64-bit millisecond count.
    constexpr double maxMillis = 9e18;
    double ms = seconds * 1000.0;
    if (!(ms > 0)) ms = 0;
    ms = std::min(ms, maxMillis);
    long long m = std::llround(ms);
    char out[64];
    std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld.%03lld", m / 3600000, (m / 60000) % 60, (m / 1000) % 60,
                  m % 1000);
    return out;
}

std::string shiftText(std::string_view text, double offset) {
    std::vector<std::string> out;
    bool dropping = false;
    size_t pos = 0;
    while (true) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        size_t arrow = line.find(" --> ");
        if (arrow != std::string_view::npos) {
            Timing t = retime(line, arrow, offset);
            if (t.action == Timing::keep) {
                out.emplace_back(line);
            } else if (t.action == Timing::drop) {
                // The cue's identifier line goes with it.
                if (!out.empty() && !out.back().empty() && out.back().find("-->") == std::string::npos &&
                    out.back() != "WEBVTT")
                    out.pop_back();
                dropping = true;
            } else {
                out.push_back(std::move(t.line));
                dropping = false;
            }
        } else if (line.empty()) {
            if (out.empty() || !out.back().empty()) out.emplace_back();
            dropping = false;
        } else if (!dropping) {
            out.emplace_back(line);
        }

        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return joined;
}

std::optional<fs::path> shifted(const fs::path& source, double offset, const fs::path& destination) {
    auto text = readFile(source);
    if (!text || !validUTF8(*text)) return std::nullopt;
    if (!Files::writeAtomically(destination, shiftText(*text, offset))) return std::nullopt;
    return destination;
}

}  // namespace mira::SubtitleStore
