#pragma once
// Reading the program's command line: which mode to run, and the command-line caster's options.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mira {

struct ModeChoice {
    enum class Mode { caster, renderer, application };
    Mode mode = Mode::application;
    std::string outputDir;  // renderer
    bool dark = false;      // renderer
};
// args[0] is the program's own path.
ModeChoice chooseMode(const std::vector<std::string>& args);

struct CasterOptions {
    std::string host;
    bool testPattern = false;
    int64_t fps = 60;
    double bitrateMbps = 12.0;
    int64_t delayMs = 150;
    int64_t height = 1080;
    std::optional<double> seconds;  // stop after that long
    bool audio = true;
    bool muteMac = true;
};

struct CasterUsageError {
    std::string message;  // empty: only the usage line
};

inline constexpr const char* kCasterUsage =
    "usage: Miravellon --cli --host <ip> [--test-pattern] [--fps N] [--bitrate Mbps] [--delay ms] [--height px] "
    "[--seconds N] [--no-audio] [--no-mute]";

// The argument after the first occurrence of `option`, if any.
std::optional<std::string> optionValue(const std::vector<std::string>& args, const std::string& option);

std::variant<CasterOptions, CasterUsageError> parseCasterOptions(const std::vector<std::string>& args);

}  // namespace mira
