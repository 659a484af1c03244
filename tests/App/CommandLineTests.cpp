/*
 * Checks how the program's arguments become a mode and, for the command-line caster, a set of
 * options. chooseMode() is tested by itself; parseCasterOptions() returns either CasterOptions or
 * a CasterUsageError, which the tests inspect directly or unwrap through a helper. Together the
 * cases settle which unusable values fall back to a default, which are moved to the nearest limit
 * and which are refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "App/CommandLine.h"

using namespace mira;

namespace {
// Puts a program path in front, because the first element does not count as an argument.
std::vector<std::string> argv(std::initializer_list<const char*> rest) {
    std::vector<std::string> a{"/usr/bin/miravellon"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}
// For arguments that ought to parse. A usage error is recorded as a failure with its message, and
// default options are returned so that the caller's checks can still run.
CasterOptions options(std::initializer_list<const char*> rest) {
    auto r = parseCasterOptions(argv(rest));
    if (auto* e = std::get_if<CasterUsageError>(&r)) ADD_FAILURE() << "usage error: " << e->message;
    return std::holds_alternative<CasterOptions>(r) ? std::get<CasterOptions>(r) : CasterOptions{};
}
}  // namespace

TEST(ProgramEntry, ChoosesTheMode) {
    using M = ModeChoice::Mode;
    EXPECT_EQ(chooseMode(argv({})).mode, M::application);
    // Without a directory after it, --render-ui does not select the renderer.
    EXPECT_EQ(chooseMode(argv({"--render-ui"})).mode, M::application);
    auto r = chooseMode(argv({"--dark", "--render-ui", "/tmp/shots"}));
    EXPECT_EQ(r.mode, M::renderer);
    EXPECT_EQ(r.outputDir, "/tmp/shots");
    EXPECT_TRUE(r.dark);
    EXPECT_FALSE(chooseMode(argv({"--render-ui", "out"})).dark);
    // The caster wins even over a complete --render-ui that comes first.
    EXPECT_EQ(chooseMode(argv({"--render-ui", "out", "--cli"})).mode, M::caster);
    // The program's own path is not an argument.
    EXPECT_EQ(chooseMode({"--cli"}).mode, M::application);
}

TEST(CommandLineCaster, HostIsRequired) {
    for (auto args : {argv({"--cli"}), argv({"--cli", "--host"}), argv({"--host"}), argv({"--cli", "--fps", "30"})}) {
        auto r = parseCasterOptions(args);
        ASSERT_TRUE(std::holds_alternative<CasterUsageError>(r));
        // The empty message sets a missing host apart from a refused number, whose message names
        // the option.
        EXPECT_EQ(std::get<CasterUsageError>(r).message, "");
    }
    // Of two hosts the first one counts.
    EXPECT_EQ(options({"--cli", "--host", "10.0.0.2", "--host", "10.0.0.3"}).host, "10.0.0.2");
    // The value after the option is taken whatever it is.
    EXPECT_EQ(options({"--cli", "--host", "--test-pattern"}).host, "--test-pattern");
}

TEST(CommandLineCaster, DefaultsAndSwitches) {
    CasterOptions o = options({"--cli", "--host", "h"});
    EXPECT_FALSE(o.testPattern);
    EXPECT_EQ(o.fps, 60);
    EXPECT_EQ(o.bitrateMbps, 12.0);
    EXPECT_EQ(o.delayMs, 150);
    EXPECT_EQ(o.height, 1080);
    EXPECT_FALSE(o.seconds);
    EXPECT_TRUE(o.audio);
    EXPECT_TRUE(o.muteMac);
    o = options({"--cli", "--host", "h", "--test-pattern", "--no-audio", "--no-mute"});
    EXPECT_TRUE(o.testPattern);
    EXPECT_FALSE(o.audio);
    EXPECT_FALSE(o.muteMac);
}

// Numbers out of range move to the limit: 120 frames become 60, a delay of 50 becomes 100. Text
// that is not a number of the right kind leaves the default: 24.5 is no whole number, so fps stays
// 60, and 720p leaves the height at 1080.
TEST(CommandLineCaster, NumbersAndBounds) {
    struct Case {
        const char* option;
        const char* value;
        double expected;
    } cases[] = {
        {"--fps", "120", 60},       {"--fps", "abc", 60},       {"--fps", "24", 24},    {"--fps", "+30", 30},
        {"--fps", "24.5", 60},      {"--bitrate", "50", 20},    {"--bitrate", "8.5", 8.5},
        {"--bitrate", "x", 12},     {"--delay", "50", 100},     {"--delay", "400", 400},
        {"--delay", "-4", 100},     {"--height", "2160", 2160}, {"--height", "720p", 1080},
        {"--seconds", "30", 30},    {"--seconds", "2.5", 2.5},
    };
    for (const auto& c : cases) {
        CasterOptions o = options({"--cli", "--host", "h", c.option, c.value});
        // Brings fields of different types to one double. Missing seconds read as -1, which no row
        // expects.
        double got = std::string(c.option) == "--fps"       ? double(o.fps)
                     : std::string(c.option) == "--bitrate" ? o.bitrateMbps
                     : std::string(c.option) == "--delay"   ? double(o.delayMs)
                     : std::string(c.option) == "--height"  ? double(o.height)
                                                            : o.seconds.value_or(-1);
        EXPECT_EQ(got, c.expected) << c.option << " " << c.value;
    }
    EXPECT_FALSE(options({"--cli", "--host", "h", "--seconds", "soon"}).seconds);
    EXPECT_FALSE(options({"--cli", "--host", "h", "--seconds", "nan"}).seconds);
}

// These are refused, not moved to a limit as a delay of -4 is.
TEST(CommandLineCaster, NumbersNoStreamCanUseAreRejected) {
    struct Case {
        const char* option;
        const char* value;
    } cases[] = {{"--fps", "0"},        {"--fps", "-3"},       {"--bitrate", "0"},    {"--bitrate", "-1"},
                 {"--bitrate", "nan"},  {"--bitrate", "-inf"}, {"--height", "0"},     {"--height", "-1080"},
                 {"--height", "99999"}, {"--height", "1"}};
    for (const auto& c : cases) {
        auto r = parseCasterOptions(argv({"--cli", "--host", "h", c.option, c.value}));
        ASSERT_TRUE(std::holds_alternative<CasterUsageError>(r)) << c.option << " " << c.value;
        EXPECT_NE(std::get<CasterUsageError>(r).message.find(c.option), std::string::npos);
    }
}
