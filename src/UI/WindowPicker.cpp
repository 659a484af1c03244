/*
 * Shows the model's windows in a combo box and writes the user's choice back to the model. The
 * rows are never edited singly: refresh() rebuilds them all from the model.
 */
#include "UI/WindowPicker.h"

#include <QHBoxLayout>

#include "UI/DesktopChoiceNote.h"
#include "UI/SymbolView.h"
#include "UI/Theme.h"

namespace mira {

WindowPicker::WindowPicker(ViewContext& context, bool, QWidget* parent) : ModelView(context, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    picker_ = new QComboBox(this);
    picker_->setAccessibleName(QStringLiteral("Window"));
    picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // activated fires for a user's choice only, so the clearing and selecting in refresh() never
    // write back to the model. The "No windows found" row carries no id and therefore clears the
    // selection.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        QVariant id = picker_->itemData(index);
        model().setSelectedWindow(id.isValid() ? std::optional<uint32_t>(id.toUInt()) : std::nullopt);
    });
    refresh_ = new TileButton(new QHBoxLayout, 4, this);
    refresh_->layout()->setContentsMargins(3, 3, 3, 3);
    refresh_->layout()->addWidget(new SymbolView("arrow.clockwise", 14, Theme::primary(this), refresh_));
    // Reaches only the children that exist now, so it must come after the symbol is added.
    refresh_->passPointerThrough();
    refresh_->setToolTip(QStringLiteral("Refresh window list"));
    connect(refresh_, &QAbstractButton::clicked, this, [this] { model().refreshWindows(); });
    row->addWidget(picker_, 1);
    row->addWidget(refresh_);
    if (model().desktopPicksSource()) {
        picker_->hide();
        refresh_->hide();
        row->insertWidget(0, desktopChoiceNote(QStringLiteral("window"), this), 1);
    }
    follow({&AppModel::windowsChanged, &AppModel::selectedWindowChanged, &AppModel::phaseChanged});
    refresh();
}

QString WindowPicker::rowText(const WindowInfo& window) {
    if (window.title == window.appName) return QString::fromStdString(window.appName);
    return QString::fromStdString(window.appName + ": " + window.title);
}

void WindowPicker::refresh() {
    const auto& windows = model().windows();
    picker_->clear();
    if (windows.empty()) picker_->addItem(QStringLiteral("No windows found"));
    for (const auto& w : windows) picker_->addItem(rowText(w), QVariant::fromValue(uint(w.id)));
    const auto& chosen = model().selectedWindow();
    // Adding the first row to an empty combo box selects it, so the index is always set here;
    // otherwise the first window would look chosen. With windows listed but none chosen, or a
    // chosen one no longer listed, the index is -1 and no row is shown.
    picker_->setCurrentIndex(chosen ? picker_->findData(QVariant::fromValue(uint(*chosen)))
                                    : (windows.empty() ? 0 : -1));
    // Disables the refresh button too, as a child of this widget.
    setEnabled(model().phase() == AppModel::Phase::idle);
}

void WindowPicker::showEvent(QShowEvent* e) {
    ModelView::showEvent(e);
    // The list is read again each time the picker comes on screen.
    model().refreshWindows();
}

}  // namespace mira
