// Feeds arbitrary bytes as the settings file: reading it never crashes or grows without bound,
// and whatever it kept can be written and read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Runtime/Defaults.h"

using namespace mira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = [] {
        char name[] = "/tmp/mira-fuzz-settings-XXXXXX";
        const char* made = ::mkdtemp(name);
        if (!made) std::abort();
        // The damaged-file lines go to a log of its own, not to the fuzzer's output.
        ::setenv("XDG_STATE_HOME", made, 1);
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return std::filesystem::path(made);
    }();
    const auto file = folder / "defaults.json";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename() != "Miravellon") std::filesystem::remove_all(entry, ec);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    Defaults settings(file);
    if (!settings.set("bitrate", 12)) __builtin_trap();
    if (Defaults(file).integer("bitrate") != 12) __builtin_trap();
    return 0;
}
