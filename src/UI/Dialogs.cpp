/*
 * Fills the model's dialog callbacks with Qt dialogs, so the model can ask and alert without
 * knowing about widgets. Each call builds its dialog on the stack and blocks in exec until the
 * user answers.
 */
#include "UI/Dialogs.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

namespace mira::Dialogs {

void install(AppModel& model, std::function<QWidget*()> window, std::function<void()> activate) {
    model.dialogs.activate = activate;
    model.dialogs.askTVAddress = [window]() -> std::optional<std::string> {
        // The window is looked up at each call, so the dialog gets the parent that is current
        // then.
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
        // Cancelling gives no value, but accepting an empty field gives an empty string, so
        // callers must handle both.
        return dialog.textValue().trimmed().toStdString();
    };
    model.dialogs.alert = [window](const std::string& message, const std::string& informative) {
        QMessageBox box(window());
        box.setWindowTitle("Miravellon");
        box.setTextFormat(Qt::PlainText);
        box.setText(QString::fromStdString(message));
        box.setInformativeText(QString::fromStdString(informative));
        // The box's text format does not reach the informative label, which exists only once its
        // text is set; hence the lookup by Qt's internal name and the null check.
        if (auto* label = box.findChild<QLabel*>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    };
}

}  // namespace mira::Dialogs
