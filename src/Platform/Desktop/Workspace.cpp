/*
 * Opens addresses, settings pages and files with the programs of the running desktop. open() and
 * canOpen() share one order of tests: the two known settings addresses go to the tables through
 * chooseSettings(), other addresses with the same prefix are refused, and the rest goes to
 * xdg-open. reveal() works on a queue of its own, asking the file manager over D-Bus and falling
 * back to xdg-open on the folder. Starting a program is left to Programs::launch.
 */
#include "Platform/Desktop/Workspace.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Desktop/DBusCall.h"
#include "Platform/Desktop/Programs.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/Log.h"

namespace mira::Workspace {

namespace {

struct SettingsProgram {
    std::string_view desktop;  // as named in $XDG_CURRENT_DESKTOP
    std::string_view program;
    std::vector<std::string> args;
};

const std::vector<SettingsProgram>& displaySettings() {
    static const std::vector<SettingsProgram> table{
        {"GNOME", "gnome-control-center", {"display"}}, {"KDE", "systemsettings", {"kcm_kscreen"}},
        {"XFCE", "xfce4-display-settings", {}},         {"X-Cinnamon", "cinnamon-settings", {"display"}},
        {"MATE", "mate-display-properties", {}},        {"LXQt", "lxqt-config-monitor", {}},
    };
    return table;
}

const std::vector<SettingsProgram>& privacySettings() {
    static const std::vector<SettingsProgram> table{
        {"GNOME", "gnome-control-center", {"privacy"}},
        {"X-Cinnamon", "cinnamon-settings", {"privacy"}},
    };
    return table;
}

bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The variable is a list split by colons: "ubuntu:GNOME" matches "gnome" at its second name. Unset
// or empty, it matches nothing.
bool runningDesktop(std::string_view desktop) {
    const char* env = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view names = env ? env : "";
    while (!names.empty()) {
        auto colon = names.find(':');
        if (sameText(names.substr(0, colon), desktop)) return true;
        if (colon == std::string_view::npos) break;
        names.remove_prefix(colon + 1);
    }
    return false;
}

using Choice = std::optional<std::pair<std::filesystem::path, const SettingsProgram*>>;

// The running desktop's own settings program first, else the first one installed.
Choice chooseSettings(const std::vector<SettingsProgram>& table) {
    // Holds the first installed program while the search goes on for the running desktop's own. On
    // Cinnamon with both privacy programs installed, GNOME's is noted first, then the X-Cinnamon
    // entry returns at once. The pointer to the entry stays valid because the tables are static.
    Choice chosen;
    for (const auto& entry : table) {
        auto path = Programs::find(entry.program);
        if (!path) continue;
        if (runningDesktop(entry.desktop)) return Choice({*path, &entry});
        if (!chosen) chosen = {*path, &entry};
    }
    return chosen;
}

bool openSettings(const std::vector<SettingsProgram>& table, const std::string& address) {
    Choice chosen = chooseSettings(table);
    if (!chosen) {
        Log::info("No settings program of this desktop opens " + address);
        return false;
    }
    return Programs::launch(chosen->first, chosen->second->args);
}

std::shared_ptr<Queue> workspaceQueue() {
    static auto q = Queue::make("workspace", Priority::utility);
    return q;
}

}  // namespace

// Must test in the same order as open(), or a control would be shown for an address that open()
// refuses.
bool canOpen(const std::string& address) {
    if (address == displaySettingsAddress) return chooseSettings(displaySettings()).has_value();
    if (address == privacySettingsAddress) return chooseSettings(privacySettings()).has_value();
    // Other pages with this prefix have no program here; without this test they would reach
    // xdg-open.
    if (address.rfind("x-apple.systempreferences:", 0) == 0) return false;
    return !address.empty() && address.front() != '-' && Programs::find("xdg-open").has_value();
}

bool open(const std::string& address) {
    if (address == displaySettingsAddress) return openSettings(displaySettings(), address);
    if (address == privacySettingsAddress) return openSettings(privacySettings(), address);
    if (address.rfind("x-apple.systempreferences:", 0) == 0) {
        Log::info("No settings page on this desktop for " + address);
        return false;
    }
    // xdg-open would read a leading "-" as an option.
    if (address.empty() || address.front() == '-') {
        Log::info("Not an address to open: \"" + address + "\"");
        return false;
    }
    auto xdgOpen = Programs::find("xdg-open");
    if (!xdgOpen) {
        Log::info("xdg-open is not installed: cannot open " + address);
        return false;
    }
    return Programs::launch(*xdgOpen, {address});
}

std::string fileAddress(const std::filesystem::path& absolutePath) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolutePath.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

void reveal(const std::filesystem::path& file) {
    std::error_code ec;
    // Made absolute here and not in the task, so a later change of the working folder cannot alter
    // what is shown.
    auto absolute = std::filesystem::absolute(file, ec);
    if (ec) return Log::info("Cannot show " + file.string() + ": " + ec.message());
    // The file manager may be started on demand: its answer can take seconds, so never on the caller.
    workspaceQueue()->async([absolute] {
        auto r = DBusCall::call(DBusCall::Bus::session, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                "org.freedesktop.FileManager1", "ShowItems",
                                {std::vector<std::string>{fileAddress(absolute)}, std::string()}, 10000);
        // Any failure, such as no file manager offering the service or no answer in time, leads to
        // the folder instead; the file is then not selected.
        if (r.ok()) return;
        Log::info("The file manager cannot show the file (" + r.error + "); opening its folder");
        auto xdgOpen = Programs::find("xdg-open");
        if (!xdgOpen) return Log::info("xdg-open is not installed: cannot open " + absolute.parent_path().string());
        Programs::launch(*xdgOpen, {absolute.parent_path().string()});
    });
}

}  // namespace mira::Workspace
