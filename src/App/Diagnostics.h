#pragma once
// The problem report: a short summary of the application's state and the recent log lines
// (home folder and media file names masked) in a text file, handed to the user's mail
// program addressed to support, or shown in the file manager when there is no mail program.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mira {

class AppModel;

namespace Diagnostics {

// What sending needs of the desktop; standard() is the real one.
struct Desktop {
    std::function<void(const std::string& type, std::map<std::string, std::string> payload)> sendEvent;
    std::function<bool()> mailAvailable;
    // False when the mail program could not be started.
    std::function<bool(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                       const std::vector<std::filesystem::path>& attachments)>
        compose;
    std::function<void(const std::filesystem::path& file)> reveal;

    static Desktop standard();
};

// The support address the report goes to (the product's, fixed at build time).
std::string supportAddress();

// The report: the summary lines, then the masked tail of the log file.
std::string reportText(const AppModel& model);
// The same over the given log text.
std::string reportText(const AppModel& model, const std::string& logText);
// The log lines a report carries: no empty, statistics or audio lines; the last 250; masked.
std::vector<std::string> logTail(const std::string& logText);

// The line with the home folder shown as "~", the file name after "Loading " as "<file>" and
// the path of every web address as "/<file>".
std::string redact(const std::string& line);
std::string redact(const std::string& line, const std::string& homeFolder);

// "Miravellon-Report-" + local "yyyy-MM-dd-HHmm" of `wallTime` (seconds since 1970) + ".txt".
std::string reportFileName(double wallTime);

// Writes the report file into the temporary folder, sends "report.sent", then opens a new
// mail to support with the file attached, or shows where the file is. Main thread.
void send(AppModel& model, const Desktop& desktop = Desktop::standard());

}  // namespace Diagnostics
}  // namespace mira
