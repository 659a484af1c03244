/*
 * Finds an icon file by symbol name and renders it as a pixmap in one colour. pixmap() asks
 * file(), which looks the name up in table() and joins the relative path to folder(). Nothing is
 * cached here, so each successful pixmap() call reads and parses the SVG again. An unknown name, a
 * missing or invalid file and a size of zero or less all end in a null pixmap.
 */
#include "UI/Symbols.h"

#include <QPainter>
#include <QSvgRenderer>

namespace mira::Symbols {

const std::vector<std::pair<std::string, std::string>>& table() {
    // Built once on first use and kept until the program ends, so callers may hold the reference.
    // Names must be unique, since file() stops at the first match, but two names may share a file,
    // as two of the speaker symbols do.
    static const std::vector<std::pair<std::string, std::string>> t = {
        {"airplayvideo", "devices/display-projector-symbolic.svg"},
        {"antenna.radiowaves.left.and.right", "status/network-transmit-receive-symbolic.svg"},
        {"arrow.clockwise", "actions/view-refresh-symbolic.svg"},
        {"bell.slash.fill", "status/notifications-disabled-symbolic.svg"},
        {"bolt.fill", "devices/thunderbolt-symbolic.svg"},
        {"checkmark.circle.fill", "emblems/emblem-ok-symbolic.svg"},
        {"checkmark.seal.fill", "emblems/emblem-default-symbolic.svg"},
        {"exclamationmark.triangle.fill", "status/dialog-warning-symbolic.svg"},
        {"film", "emblems/emblem-videos-symbolic.svg"},
        {"gearshape", "emblems/emblem-system-symbolic.svg"},
        {"gobackward.10", "actions/media-seek-backward-symbolic.svg"},
        {"goforward.30", "actions/media-seek-forward-symbolic.svg"},
        {"info.circle", "status/dialog-information-symbolic.svg"},
        {"lock.fill", "status/changes-prevent-symbolic.svg"},
        {"lock.shield.fill", "status/security-high-symbolic.svg"},
        {"macwindow", "ui/focus-windows-symbolic.svg"},
        {"pause.circle.fill", "actions/media-playback-pause-symbolic.svg"},
        {"play.circle.fill", "actions/media-playback-start-symbolic.svg"},
        {"play.rectangle", "mimetypes/video-x-generic-symbolic.svg"},
        {"play.tv.fill", "devices/tv-symbolic.svg"},
        {"power", "actions/system-shutdown-symbolic.svg"},
        {"rectangle.dashed.badge.record", "actions/media-record-symbolic.svg"},
        {"rectangle.on.rectangle", "devices/video-single-display-symbolic.svg"},
        {"rectangle.split.2x1", "devices/video-joined-displays-symbolic.svg"},
        {"speaker.slash.fill", "status/audio-volume-muted-symbolic.svg"},
        {"speaker.wave.2", "status/audio-volume-medium-symbolic.svg"},
        {"speaker.wave.2.circle.fill", "status/audio-volume-high-symbolic.svg"},
        {"speaker.wave.2.fill", "status/audio-volume-high-symbolic.svg"},
        {"speedometer", "status/power-profile-performance-symbolic.svg"},
        {"square.and.arrow.down.on.square", "places/folder-download-symbolic.svg"},
        {"stop.fill", "actions/media-playback-stop-symbolic.svg"},
        {"textformat.size", "actions/font-select-symbolic.svg"},
        {"timer", "status/appointment-soon-symbolic.svg"},
        {"tv", "devices/video-display-symbolic.svg"},
        {"tv.inset.filled", "status/screen-shared-symbolic.svg"},
        {"wand.and.stars", "status/starred-symbolic.svg"},
        {"wifi", "devices/network-wireless-symbolic.svg"},
        {"xmark", "ui/window-close-symbolic.svg"},
    };
    return t;
}

namespace {
std::filesystem::path& folderOverride() {
    static std::filesystem::path p;
    return p;
}
}  // namespace

std::filesystem::path folder() {
    // Read on every call, so a changed override takes effect from the next lookup.
    if (!folderOverride().empty()) return folderOverride();
    return "/usr/share/icons/Adwaita/scalable";
}

void useFolderForTesting(const std::filesystem::path& f) { folderOverride() = f; }

std::optional<std::filesystem::path> file(const std::string& name) {
    for (const auto& [symbol, relative] : table()) {
        if (symbol != name) continue;
        auto path = folder() / relative;
        std::error_code ec;
        // With an error code passed in, a failing check gives false instead of throwing, and the
        // icon counts as missing.
        if (std::filesystem::is_regular_file(path, ec)) return path;
        return std::nullopt;
    }
    return std::nullopt;
}

QPixmap pixmap(const std::string& name, const QColor& color, int size, qreal devicePixelRatio) {
    auto path = file(name);
    if (!path || size <= 0) return {};
    QSvgRenderer svg(QString::fromStdString(path->string()));
    if (!svg.isValid()) return {};
    // Physical pixels: size 10 at ratio 1.5 gives 15. The floor of 1 keeps a tiny ratio from
    // rounding to an empty pixmap.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap out(pixels, pixels);
    // A new pixmap has undefined content, and the tint below goes by alpha, so whatever the icon
    // leaves uncovered must start out transparent.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, pixels, pixels));
    // The symbolic icons are one dark colour: keep their shape, paint it in ours.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn scales the colour by the alpha already there: a half covered edge pixel gets half
    // the colour's opacity, and an empty one stays clear.
    p.fillRect(out.rect(), color);
    p.end();
    // Set after painting, because the drawing above works in physical pixels; with the ratio
    // already set, the painter would take those coordinates as logical ones and draw the icon too
    // large.
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

}  // namespace mira::Symbols
