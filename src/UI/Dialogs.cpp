#include "UI/Dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeDatabase>
#include <set>

namespace mira::Dialogs {

QStringList nameFilters(const AppModel::OpenPanel& panel) {
    std::set<QString> suffixes;
    for (const auto& ext : panel.extensions) suffixes.insert(QString::fromStdString(ext).toLower());
    QMimeDatabase db;
    for (const auto& kind : panel.mimeKinds) {
        QString prefix = QString::fromStdString(kind);
        if (prefix.endsWith('*')) prefix.chop(1);
        for (const QMimeType& type : db.allMimeTypes())
            if (type.name().startsWith(prefix))
                for (const QString& suffix : type.suffixes())
                    if (!suffix.contains('.') && !suffix.contains(' ')) suffixes.insert(suffix.toLower());
    }
    QStringList patterns;
    for (const auto& s : suffixes) patterns << "*." + s;
    QString title = panel.mimeKinds.empty() ? "Subtitle files" : "Videos, music and photos";
    return {title + " (" + patterns.join(' ') + ")", "All files (*)"};
}

namespace {

std::optional<std::filesystem::path> choose(QWidget* parent, const AppModel::OpenPanel& panel,
                                            const std::optional<std::filesystem::path>& folder) {
    QFileDialog dialog(parent, QString::fromStdString(panel.message));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters(panel));
    if (!panel.prompt.empty()) dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(panel.prompt));
    if (folder) dialog.setDirectory(QString::fromStdString(folder->string()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace

void install(AppModel& model, std::function<QWidget*()> window, std::function<void()> activate) {
    model.dialogs.activate = activate;
    model.dialogs.askTVAddress = [window]() -> std::optional<std::string> {
        QInputDialog dialog(window());
        dialog.setWindowTitle("Add a TV by IP Address");
        dialog.setLabelText(
            "If your TV doesn't appear by itself, enter its IP address. You'll find it in the TV's network "
            "settings (for example 192.168.1.20).");
        dialog.setOkButtonText("Add TV");
        dialog.setCancelButtonText("Cancel");
        dialog.setInputMode(QInputDialog::TextInput);
        if (auto* field = dialog.findChild<QLineEdit*>()) {
            field->setPlaceholderText("192.168.1.20");
            field->setAccessibleName("TV address");
        }
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue().trimmed().toStdString();
    };
    model.dialogs.chooseMediaFile = [window] { return choose(window(), AppModel::mediaPanel(), std::nullopt); };
    model.dialogs.chooseSubtitleFile = [window](const std::optional<std::filesystem::path>& folder) {
        return choose(window(), AppModel::subtitlePanel(), folder);
    };
    model.dialogs.alert = [window](const std::string& message, const std::string& informative) {
        QMessageBox box(window());
        box.setWindowTitle("Miravellon");
        box.setTextFormat(Qt::PlainText);
        box.setText(QString::fromStdString(message));
        box.setInformativeText(QString::fromStdString(informative));
        if (auto* label = box.findChild<QLabel*>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    };
}

}  // namespace mira::Dialogs
