/*
 * Gathers the application's state and the end of its log into a text report and hands it to the
 * user to send. The log is read whole, filtered, cut to its last lines and masked line by line
 * before it joins the summary. Sending writes the report to a temporary file first, because both
 * mail and the file manager need a path. The desktop actions come in as replaceable functions, and
 * an empty one is skipped.
 */
#include "App/Diagnostics.h"

#include <QStringDecoder>
#include <ctime>
#include <fstream>
#include <sstream>

#include "App/AppModel.h"
#include "Media/MediaProbe.h"
#include "Platform/Desktop/Mail.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Files.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/SystemInfo.h"
#include "Support/Analytics.h"
#include "Support/Product.h"

namespace mira::Diagnostics {

namespace {

// Counted after logTail has dropped empty and periodic lines, so those take no room from useful
// ones.
constexpr size_t kTailLines = 250;

// The whole log as text; empty when it is missing, unreadable or not UTF-8.
std::string readLog() {
    std::ifstream in(Log::fileURL(), std::ios::binary);
    if (!in) return {};
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // Decoding is done only for its error flag and the decoded text is dropped. One invalid byte
    // empties the result, and the report then carries its summary alone.
    QStringDecoder utf8(QStringDecoder::Utf8);
    [[maybe_unused]] QString decoded = utf8(QByteArrayView(text.data(), qsizetype(text.size())));
    return utf8.hasError() ? std::string() : text;
}

// Fractions of a second are cut off. strftime returns 0 when the text does not fit the buffer,
// which gives an empty string; the patterns used here need at most 20 characters.
std::string formatTime(double wallTime, bool utc, const char* pattern) {
    std::time_t t = std::time_t(wallTime);
    std::tm tm{};
    if (utc)
        ::gmtime_r(&t, &tm);
    else
        ::localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

bool converterAvailable() { return MediaProbe::tool("ffmpeg") && MediaProbe::tool("ffprobe"); }

}  // namespace

Desktop Desktop::standard() {
    Desktop d;
    d.sendEvent = [](const std::string& type, std::map<std::string, std::string> payload) {
        Analytics::send(type, std::move(payload));
    };
    d.mailAvailable = [] { return Mail::available(); };
    d.compose = [](const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                   const std::vector<std::filesystem::path>& attachments) {
        return Mail::compose(to, subject, body, attachments);
    };
    d.reveal = [](const std::filesystem::path& file) { Workspace::reveal(file); };
    return d;
}

std::string supportAddress() {
    const std::string& url = Product::supportURL();
    const std::string scheme = "mailto:";
    // rfind with position 0 can match only at the start, so this is a prefix test. "mailto:abc"
    // gives "abc", and any other address comes back whole.
    return url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
}

std::string redact(const std::string& line) { return redact(line, SystemInfo::homeFolder()); }

namespace {

// Where the file name after "Loading " ends. The media session's own line reads
// "Loading <name> [<details>] (<type>) from <address>": its name runs to the " [" that opens
// that last bracket, whatever brackets the name holds itself. Any other line: the first " [".
size_t loadedNameEnd(const std::string& line, size_t start) {
    // Searches from the right so that brackets in the name are passed over. In "Loading a [1].mkv
    // [h264] (mp4) from http…" the last "] (" closes "[h264]", and the " [" before it ends the
    // name at "a [1].mkv". A search from the left would stop after "a".
    size_t from = line.rfind(") from http");
    if (from != std::string::npos && from > start) {
        size_t close = line.rfind("] (", from);
        if (close != std::string::npos && close > start) {
            size_t open = line.rfind(" [", close);
            if (open != std::string::npos && open >= start) return open;
        }
    }
    return line.find(" [", start);
}

// Web addresses keep their scheme, host and port: the path of a stream names the file and
// carries the secret token that lets anyone fetch it.
void maskAddressPaths(std::string& line) {
    for (const std::string scheme : {"http://", "https://"}) {
        // Each search resumes one character after the last match, so several addresses on one line
        // are all handled.
        for (size_t at = line.find(scheme); at != std::string::npos; at = line.find(scheme, at + 1)) {
            size_t host = at + scheme.size();
            size_t end = line.find_first_of(" \t\"'<>", host);
            if (end == std::string::npos) end = line.size();
            size_t path = line.find_first_of("/?#", host);
            // A separator beyond the end of the address belongs to later text, so an address
            // without a path stays as it is.
            if (path == std::string::npos || path >= end) continue;
            line.replace(path, end - path, "/<file>");
        }
    }
}

}  // namespace

std::string redact(const std::string& line, const std::string& home) {
    // An empty home must be skipped: an empty string is found at every position, so the loop would
    // insert "~" without end. Otherwise the search resumes after each "~", and with home "/home/u"
    // the text "/home/u/x" becomes "~/x".
    std::string out = line;
    if (!home.empty())
        for (size_t at = out.find(home); at != std::string::npos; at = out.find(home, at + 1))
            out.replace(at, home.size(), "~");
    const std::string loading = "Loading ";
    if (size_t start = out.find(loading); start != std::string::npos) {
        start += loading.size();
        if (size_t end = loadedNameEnd(out, start); end != std::string::npos)
            out.replace(start, end - start, "<file>");
    }
    maskAddressPaths(out);
    return out;
}

std::vector<std::string> logTail(const std::string& logText) {
    std::vector<std::string> kept;
    std::istringstream in(logText);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // The sessions' periodic lines say nothing about a problem.
        if (line.find("] stats: ") != std::string::npos || line.find("] audio: ") != std::string::npos) continue;
        // Moving the line out is fine because getline clears the string before it reads the next
        // one.
        kept.push_back(std::move(line));
    }
    // Drops the oldest lines: with 300 kept, the first 50 go.
    if (kept.size() > kTailLines) kept.erase(kept.begin(), kept.end() - kTailLines);
    // Looked up once for the whole tail, and masking runs after the cut so that only lines the
    // report carries are worked on.
    std::string home = SystemInfo::homeFolder();
    for (auto& line : kept) line = redact(line, home);
    return kept;
}

std::string reportText(const AppModel& model) { return reportText(model, readLog()); }

std::string reportText(const AppModel& model, const std::string& logText) {
    auto tv = model.selectedCastDevice();
    // A current error comes before the failure kept from the last attempt; "none" stands for
    // neither.
    std::string lastMessage = model.lastError() ? *model.lastError() : model.lastFailure().value_or("none");
    std::vector<std::string> lines = {
        "Miravellon problem report",
        "Date: " + formatTime(Dispatch::wallNow(), true, "%Y-%m-%dT%H:%M:%SZ"),
        "App: " + Product::version() + " (" + Product::build() + ")",
        // No macOS here: the system's own name and version stand in its place.
        "Computer: " + Analytics::macModel() + ", " + SystemInfo::osVersion(),
        "TV: " + (tv ? tv->name : "none selected") + " (" + (tv && tv->model ? *tv->model : "model unknown") + ")",
        "TVs found: " + std::to_string(model.devices().size()),
        "Mode: " + rawValue(model.mode()) + ", video quality: " + rawValue(model.mediaQuality()),
        std::string("Screen Recording allowed: ") + (model.screenPermission() ? "true" : "false"),
        std::string("Converter available: ") + (converterAvailable() ? "true" : "false"),
        "Last message: " + lastMessage,
        "",
        "---- Recent log ----",
    };
    for (auto& line : logTail(logText)) lines.push_back(std::move(line));
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Newlines go between lines only, so the text does not end with one.
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// Local time to the minute, unlike the report's own UTC date: five past two in the afternoon ends
// in "1405". Two reports in the same minute share a name.
std::string reportFileName(double wallTime) {
    return "Miravellon-Report-" + formatTime(wallTime, false, "%Y-%m-%d-%H%M") + ".txt";
}

void send(AppModel& model, const Desktop& desktop) {
    auto file = Files::temporaryDirectory() / reportFileName(Dispatch::wallNow());
    // A file that cannot be written still goes to mail or the file manager by its name.
    Files::writeAtomically(file, reportText(model));
    // Sent before mail is tried, so it tells that a report was made, not that a mail was opened.
    if (desktop.sendEvent) desktop.sendEvent("report.sent", {});
    if (model.dialogs.activate) model.dialogs.activate();
    const std::string to = supportAddress();
    // Only a mail program that is available and starts ends the work here. A failed compose falls
    // through to the same message and file display as having no mail program.
    if (desktop.mailAvailable && desktop.mailAvailable() && desktop.compose &&
        desktop.compose({to}, "Miravellon problem report (" + Product::version() + ")",
                        "Please describe what happened, and which TV you were casting to:\n\n\n", {file}))
        return;
    if (model.dialogs.alert)
        model.dialogs.alert("Send this report to " + to,
                            "No email app is set up on this computer. Miravellon will show the report file so you can "
                            "attach it to an email.");
    if (desktop.reveal) desktop.reveal(file);
}

}  // namespace mira::Diagnostics
