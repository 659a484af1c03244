#pragma once
// A font configuration of the process's own: only the fonts of one folder, drawn with fixed
// settings (grey anti-aliasing, slight hinting), so that text looks the same on every machine
// whatever fonts and font settings it has. Made before the toolkit first asks for a font.
#include <filesystem>
#include <string>

#include "Platform/Runtime/Error.h"

namespace mira::FontSet {

// Makes the fonts in `folder` the only ones this process sees, with `family` standing in for
// every generic name (sans-serif, serif, monospace, the toolkit's "Sans Serif"); the system's
// and the user's font configuration files are not read and no font cache is written. An error
// (domain "FontSet") says why when the folder holds no font or the configuration cannot be made.
Result<void> useOnly(const std::filesystem::path& folder, const std::string& family);

}  // namespace mira::FontSet
