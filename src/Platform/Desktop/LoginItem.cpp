/*
 * Registers the program for login by writing a desktop entry, unregisters it by deleting that
 * entry, and reads the file anew for each status query. No state is kept in memory, so changes
 * made by the desktop or the user show up at once.
 */
#include "Platform/Desktop/LoginItem.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/Runtime/Files.h"

namespace mira::LoginItem {

namespace fs = std::filesystem;

fs::path entryPath() { return Files::configurationHome() / "autostart" / "miravellon.desktop"; }

std::string entryText(const fs::path& executable) {
    // The path is always quoted; inside the quotes `"`, `` ` ``, `$` and `\` take a backslash, then the
    // value's own escaping doubles every backslash, and "%" is written "%%" (a field code otherwise).
    std::string quoted = "\"";
    for (char c : executable.string()) {
        // A line break would end the Exec line early, so such a path yields empty text, which
        // registerApp() turns into EINVAL.
        if (c == '\n' || c == '\r' || c == '\0') return {};
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        // One backslash becomes four: quoting makes it two, and the value's escaping doubles
        // those. A "$" becomes two backslashes and "$".
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += "%";
        quoted += c;
    }
    quoted += "\"";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Miravellon\n"
           "Comment=Cast your screen and files to a TV\n"
           "Exec=" + quoted + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void> registerApp() {
    auto fail = [](int code, const std::string& text) { return Result<void>(Error(kDomain, code, text)); };
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.value(), "cannot find this program's file: " + ec.message());
    std::string text = entryText(exe);
    if (text.empty()) return fail(EINVAL, "this program's file name cannot be written in a login entry");
    fs::path entry = entryPath();
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return fail(ec.value(), ec.message());
    // Cleared so that an error left from earlier work is not reported for this write; EIO stands
    // in when the write fails without setting errno.
    errno = 0;
    if (!Files::writeAtomically(entry, text, 0644)) {
        int e = errno ? errno : EIO;
        return fail(e, std::strerror(e));
    }
    return {};
}

Result<void> unregisterApp() {
    std::error_code ec;
    // Removing a missing file leaves ec clear, so unregistering twice succeeds.
    fs::remove(entryPath(), ec);
    if (ec) return Error(kDomain, ec.value(), ec.message());
    return {};
}

Status status() {
    std::ifstream in(entryPath());
    if (!in) return Status::notRegistered;
    std::string line;
    while (std::getline(in, line)) {
        // Lets entries with CRLF line ends match the comparisons below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return Status::notRegistered;
    }
    return Status::enabled;
}

}  // namespace mira::LoginItem
