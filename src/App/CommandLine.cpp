/*
 * Finds the run mode and the caster's options by searching the argument list for known words;
 * words it does not know are passed over. Numbers go through three steps: read or defaulted,
 * limited to a range, then checked. A missing --host gives a usage error without a message, and an
 * unusable number gives one with a message.
 */
#include "App/CommandLine.h"

#include <algorithm>
#include <cmath>

#include "Cast/Channel/NumberReaders.h"

namespace mira {

namespace {
// The start is limited to the list's size, so an empty list searches nothing instead of stepping
// past its end.
bool has(const std::vector<std::string>& args, const char* word) {
    return std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), word) != args.end();
}
}  // namespace

ModeChoice chooseMode(const std::vector<std::string>& args) {
    ModeChoice c;
    // --cli wins when both modes are given. --render-ui as the last word has no folder after it,
    // so the mode stays application.
    if (has(args, "--cli")) {
        c.mode = ModeChoice::Mode::caster;
    } else if (auto dir = optionValue(args, "--render-ui")) {
        c.mode = ModeChoice::Mode::renderer;
        c.outputDir = *dir;
        c.dark = has(args, "--dark");
    }
    return c;
}

std::optional<std::string> optionValue(const std::vector<std::string>& args, const std::string& option) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != option) continue;
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

std::variant<CasterOptions, CasterUsageError> parseCasterOptions(const std::vector<std::string>& args) {
    CasterOptions o;
    auto host = optionValue(args, "--host");
    if (!host) return CasterUsageError{};
    o.host = *host;
    o.testPattern = has(args, "--test-pattern");
    o.audio = !has(args, "--no-audio");
    o.muteMac = !has(args, "--no-mute");
    auto whole = [&](const char* option) -> std::optional<int64_t> {
        auto v = optionValue(args, option);
        return v ? wholeNumber(*v) : std::nullopt;
    };
    auto decimal = [&](const char* option) -> std::optional<double> {
        auto v = optionValue(args, option);
        return v ? decimalNumber(*v) : std::nullopt;
    };
    // Limits adjust quietly instead of failing: --fps 120 becomes 60 and --delay 50 becomes 100.
    // --fps 0 passes this line and is refused below.
    o.fps = std::min<int64_t>(whole("--fps").value_or(60), 60);
    o.bitrateMbps = std::min(decimal("--bitrate").value_or(12.0), 20.0);
    o.delayMs = std::max<int64_t>(whole("--delay").value_or(150), 100);
    o.height = whole("--height").value_or(1080);
    if (auto s = decimal("--seconds"); s && !std::isnan(*s)) o.seconds = *s;

    // Values that read as numbers but no stream can use.
    if (o.fps < 1) return CasterUsageError{"--fps must be at least 1"};
    // std::min hands back its first argument when that is NaN, so NaN would get past the cap of 20
    // and has to be caught here.
    if (!std::isfinite(o.bitrateMbps) || o.bitrateMbps <= 0)
        return CasterUsageError{"--bitrate must be a number of megabits per second above 0"};
    if (o.height < 2 || o.height > 4320) return CasterUsageError{"--height must be between 2 and 4320"};
    return o;
}

}  // namespace mira
