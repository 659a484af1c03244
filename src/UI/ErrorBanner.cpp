/*
 * Shows the model's last error on an orange-tinted row, with a link that sends a report and a
 * button that dismisses it. Nothing is stored here: the close button only clears the model's
 * values, and the change signals lead back to refresh, which hides the row.
 */
#include "UI/ErrorBanner.h"

#include <QHBoxLayout>

#include "UI/SymbolView.h"
#include "UI/TextLabel.h"
#include "UI/Theme.h"
#include "UI/TileButton.h"

namespace mira {

ErrorBanner::ErrorBanner(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    row->addWidget(new SymbolView("exclamationmark.triangle.fill", 14, Theme::orange(), this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    message_ = makeLabel({}, 11.5, QFont::Normal, Theme::primary(this), this);
    message_->setObjectName("message");
    message_->setWordWrap(true);
    report_ = new LinkButton(QStringLiteral("Send a report to support\u2026"), 11, this);
    report_->setObjectName("report");
    report_->setToolTip(
        QStringLiteral("Opens an email with technical details attached. No file names or screen contents."));
    // The action is looked up at the click, not when the banner is built.
    connect(report_, &QAbstractButton::clicked, this, [this] { perform(actions().sendReport); });
    texts->addWidget(message_);
    // Aligned: a fixed-width item would hold the whole column, and the message, to its width.
    texts->addWidget(report_, 0, Qt::AlignLeft);
    row->addLayout(texts, 1);
    auto* close = new TileButton(new QHBoxLayout, 0, this);
    close->setObjectName("close");
    close->layout()->setContentsMargins(2, 2, 2, 2);
    close->layout()->addWidget(new SymbolView("xmark", 10, Theme::secondary(this), close));
    close->passPointerThrough();
    // Both values go together: refresh tests the failure on its own, so one left behind would put
    // the report link under a later error.
    connect(close, &QAbstractButton::clicked, this, [this] {
        model().setLastError(std::nullopt);
        model().setLastFailure(std::nullopt);
    });
    row->addWidget(close, 0, Qt::AlignTop);
    setBackground(Theme::tint(Theme::orange(), 0.12), 10);
    follow({&AppModel::lastErrorChanged, &AppModel::lastFailureChanged});
    refresh();
}

// An error without a failure shows the message alone. A failure without an error shows nothing,
// since the link sits inside the hidden banner.
void ErrorBanner::refresh() {
    const auto& error = model().lastError();
    setVisible(error.has_value());
    message_->setText(QString::fromStdString(error.value_or("")));
    report_->setVisible(model().lastFailure().has_value());
}

}  // namespace mira
