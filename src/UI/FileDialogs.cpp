/*
 * Runs a modal file dialog for media or subtitles and checks the pick before handing it back. Both
 * choosers take the same path: ask shows the dialog with filters built from the model's panel,
 * then a refusal check looks at the chosen path. The media check is MediaChooser's, shared with
 * its drops; the subtitle check is here.
 */
#include "UI/FileDialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeDatabase>
#include <fstream>
#include <set>

#include "UI/MediaChooser.h"

namespace mira::FileDialogs {

namespace {

// Only the last part of the path is quoted: /media/clip.srt is shown as “clip.srt”.
QString quoted(const std::filesystem::path& file) {
    return QStringLiteral("\u201C") + QString::fromStdString(file.filename().string()) + QStringLiteral("\u201D");
}

// Blocks until the dialog closes. The filters do not bind the user, who can switch to all files,
// so callers must check the path they get.
std::optional<std::filesystem::path> ask(const AppModel::OpenPanel& panel, const QString& kindName,
                                         const std::optional<std::filesystem::path>& startFolder, QWidget* parent) {
    QFileDialog dialog(parent, QString::fromStdString(panel.message));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters(nameFilters(panel, kindName));
    // An empty prompt leaves the dialog's own button text in place.
    if (!panel.prompt.empty()) dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(panel.prompt));
    if (startFolder) dialog.setDirectory(QString::fromStdString(startFolder->string()));
    // Without a display there is no desktop dialog to hand over to.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setObjectName("openPanel");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().first().toStdString());
}

}  // namespace

QStringList nameFilters(const AppModel::OpenPanel& panel, const QString& kindName) {
    // The set sorts the patterns and drops repeats: the extension "mp4" and a MIME glob "*.mp4"
    // give one entry.
    std::set<QString> patterns;
    for (const auto& ext : panel.extensions) patterns.insert(QStringLiteral("*.") + QString::fromStdString(ext));
    QMimeDatabase db;
    for (const auto& kind : panel.mimeKinds) {
        QString prefix = QString::fromStdString(kind.substr(0, kind.find('*')));
        for (const auto& type : db.allMimeTypes())
            if (type.name().startsWith(prefix))
                for (const auto& glob : type.globPatterns()) patterns.insert(glob);
    }
    QStringList list;
    for (const auto& p : patterns) list << p;
    return {kindName + QStringLiteral(" (") + list.join(' ') + QStringLiteral(")"), QStringLiteral("All files (*)")};
}

std::optional<std::filesystem::path> chooseMediaFile(AppModel& model, QWidget* parent) {
    auto file = ask(AppModel::mediaPanel(), QStringLiteral("Videos, songs and photos"), std::nullopt, parent);
    if (!file) return std::nullopt;
    if (auto why = MediaChooser::refusal(*file)) {
        model.setLastError(why->toStdString());
        return std::nullopt;
    }
    return file;
}

std::optional<std::filesystem::path> chooseSubtitleFile(AppModel& model,
                                                        const std::optional<std::filesystem::path>& startFolder,
                                                        QWidget* parent) {
    auto file = ask(AppModel::subtitlePanel(), QStringLiteral("Subtitle files"), startFolder, parent);
    if (!file) return std::nullopt;
    if (auto why = subtitleRefusal(*file)) {
        model.setLastError(why->toStdString());
        return std::nullopt;
    }
    return file;
}

std::optional<QString> subtitleRefusal(const std::filesystem::path& file) {
    QFileInfo info(QString::fromStdString(file.string()));
    if (info.isDir()) return quoted(file) + QStringLiteral(" is a folder. Choose a subtitle file (.srt, .vtt or .ass).");
    // Opening and reading one byte shows that the contents can be read. An empty file fails that
    // read too, but at end of file, so it passes this test and gets its own message from the size
    // check.
    std::ifstream in(file, std::ios::binary);
    char first = 0;
    if (!info.isFile() || !in || (!in.read(&first, 1) && !in.eof()))
        return QStringLiteral("Miravellon can't read the subtitle file ") + quoted(file) + QStringLiteral(".");
    if (info.size() == 0) return QStringLiteral("The subtitle file ") + quoted(file) + QStringLiteral(" is empty.");
    return std::nullopt;
}

}  // namespace mira::FileDialogs
