#pragma once
// The symbols the views name, drawn from the desktop's Adwaita symbolic icon set (Debian
// package adwaita-icon-theme). One table maps each symbol name to its file; a name without a
// file, or a file that is missing, draws nothing.
#include <QColor>
#include <QPixmap>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mira::Symbols {

// Every symbol name with its file, relative to folder().
const std::vector<std::pair<std::string, std::string>>& table();

// The icon set's folder of scalable icons.
std::filesystem::path folder();
// Tests point the set somewhere else; an empty path restores the default.
void useFolderForTesting(const std::filesystem::path& folder);

// The file of `name` when the table has one and it exists.
std::optional<std::filesystem::path> file(const std::string& name);

// `name` drawn `size` logical pixels square in `color`; a null pixmap when it cannot be drawn.
QPixmap pixmap(const std::string& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);

}  // namespace mira::Symbols
