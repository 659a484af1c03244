#include "Platform/Desktop/FontSet.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace mira::FontSet {

namespace {

std::string xmlText(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// The rendering settings apply to every font.
std::string configuration(const std::filesystem::path& folder, const std::string& family) {
    std::string aliases;
    for (const char* generic : {"sans-serif", "serif", "monospace", "system-ui", "Sans Serif", "Sans", "Serif", "Monospace"})
        aliases += std::string("  <alias binding=\"same\"><family>") + generic + "</family><prefer><family>" +
                   xmlText(family) + "</family></prefer></alias>\n";
    return "<?xml version=\"1.0\"?>\n"
           "<fontconfig>\n"
           "  <dir>" + xmlText(folder.string()) + "</dir>\n" + aliases +
           "  <match target=\"font\">\n"
           "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
           "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
           "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
           "    <edit name=\"autohint\" mode=\"assign\"><bool>false</bool></edit>\n"
           "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
           "    <edit name=\"lcdfilter\" mode=\"assign\"><const>lcdnone</const></edit>\n"
           "    <edit name=\"embeddedbitmap\" mode=\"assign\"><bool>false</bool></edit>\n"
           "  </match>\n"
           "</fontconfig>\n";
}

// With no cache folder, fontconfig reads the fonts themselves (a few dozen files) and says on
// standard error that it could not keep a cache; that is as intended here, so it is not shown.
// Called before any other thread runs.
bool buildQuietly(FcConfig* config) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) ::dup2(null, 2);
    const bool built = FcConfigBuildFonts(config);
    if (saved >= 0 && null >= 0) ::dup2(saved, 2);
    if (null >= 0) ::close(null);
    if (saved >= 0) ::close(saved);
    return built;
}

}  // namespace

Result<void> useOnly(const std::filesystem::path& folder, const std::string& family) {
    auto fail = [](const std::string& reason) -> Result<void> { return Error("FontSet", 1, reason); };
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcConfigCreate(), FcConfigDestroy);
    if (!config) return fail("no memory for a font configuration");
    const std::string text = configuration(folder, family);
    if (!FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue))
        return fail("the font configuration was refused");
    if (!buildQuietly(config.get())) return fail("the fonts of " + folder.string() + " could not be read");
    FcFontSet* fonts = FcConfigGetFonts(config.get(), FcSetSystem);
    if (!fonts || fonts->nfont == 0) return fail("no fonts in " + folder.string());
    // The current configuration holds a reference of its own; ours ends with `config`.
    if (!FcConfigSetCurrent(config.get())) return fail("the font configuration could not be used");
    return {};
}

}  // namespace mira::FontSet
