/*
 * Answers questions about the machine, the system and this process from small files and system
 * calls, falling back to the next source when one is missing or useless. modelNameAt() and
 * osVersionAt() do the reading below a given root; modelName() and osVersion() run them on "/" and
 * keep the result in a local static, which C++ initialises once even when threads race. A file
 * that cannot be read yields empty text, which counts as no answer.
 */
#include "Platform/Runtime/SystemInfo.h"

#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace mira::SystemInfo {

namespace {
std::string trim(std::string s) {
    // Device-tree strings end in a NUL byte, so NUL is stripped like white space.
    auto blank = [](unsigned char c) { return std::isspace(c) || c == '\0'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t start = 0;
    while (start < s.size() && blank(s[start])) ++start;
    return s.substr(start);
}

std::string readTrimmed(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return trim(ss.str());
}

// Firmware fills unset DMI fields with placeholders that name no model.
bool placeholder(const std::string& name) {
    static const char* const known[] = {
        "To be filled by O.E.M.", "System Product Name", "Default string", "Not Applicable", "None", "System Name"};
    return name.empty() || std::any_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; });
}

// os-release values may be quoted and backslash-escaped, as in a shell.
std::string unquote(std::string v) {
    v = trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        bool dq = v.front() == '"';
        v = v.substr(1, v.size() - 2);
        // Backslashes are resolved only inside double quotes: a\$b becomes a$b there, while
        // single-quoted text stays as it is. A backslash in last place is kept.
        if (dq) {
            std::string out;
            for (size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                out += v[i];
            }
            v = out;
        }
    }
    return v;
}

std::string kernel() {
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release;
}
}  // namespace

std::string modelNameAt(const std::filesystem::path& root) {
    std::string name = readTrimmed(root / "sys/class/dmi/id/product_name");
    if (!placeholder(name)) return name;
    name = readTrimmed(root / "sys/firmware/devicetree/base/model");
    if (!placeholder(name)) return name;
    utsname u{};
    return uname(&u) == 0 ? u.machine : "unknown";
}

std::string osVersionAt(const std::filesystem::path& root) {
    std::ifstream in(root / "etc/os-release");
    if (!in) in.open(root / "usr/lib/os-release");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') continue;
        fields[trim(line.substr(0, eq))] = unquote(line.substr(eq + 1));
    }
    std::string pretty = fields["PRETTY_NAME"], version = fields["VERSION_ID"];
    if (pretty.empty()) pretty = fields["NAME"];
    if (pretty.empty()) return kernel();
    // The version is added only when the name lacks it: "Debian" with "12" gives "Debian 12",
    // while "Debian GNU/Linux 12 (bookworm)" stays unchanged.
    if (!version.empty() && pretty.find(version) == std::string::npos) pretty += " " + version;
    return pretty;
}

const std::string& modelName() {
    static const std::string name = modelNameAt("/");
    return name;
}

const std::string& osVersion() {
    static const std::string name = osVersionAt("/");
    return name;
}

int processId() { return int(::getpid()); }

unsigned userId() { return unsigned(::getuid()); }

// Signal 0 only checks and sends nothing. A refusal such as EPERM still proves that the process
// exists, so only ESRCH means it does not.
bool processExists(int pid) { return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH; }

std::string hostName() {
    char name[256] = {};
    // The array is zeroed and its last byte never offered, so the name stays terminated even when
    // cut.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace mira::SystemInfo
