#pragma once
// The screenshot renderer: the main window, the tray panel and the welcome guide drawn from
// the demonstration state into PNG files, light or dark, the same on every machine. It reads
// and writes none of the user's files, and reaches no network, display or sound server.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UI/ViewContext.h"

class QImage;

namespace mira::UIRenderer {

// One picture: its file name (before "-dark" and ".png"), its demonstration state and its view.
struct Image {
    enum class View { mainWindow, panel, guide };
    const char* name;
    bool casting;
    std::optional<bool> mediaPlaying;  // media mode with the demonstration film, when set
    View view;
};
const std::vector<Image>& images();
std::string fileName(const Image& image, bool dark);

// Applies the image's demonstration state to the context's model and builds its view on the
// window background, laid out and ready to draw (not shown on any screen).
std::unique_ptr<QWidget> build(const Image& image, ViewContext& context);
// The built view's picture at one device pixel per logical pixel.
QImage draw(QWidget& root);

// The whole program in renderer mode: writes the images into `outputDir` (made with its
// parents when missing), printing "wrote <path>" after each file is written. Returns the exit
// status: 0 when every image was written, 1 after any error (its reason on standard error),
// 2 for a folder argument that is an option.
int run(const std::string& outputDir, bool dark);

}  // namespace mira::UIRenderer
