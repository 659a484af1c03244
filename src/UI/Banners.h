#pragma once
// The last error with its report link, the warning that screen recording is off, and the
// request to allow system-audio recording. Each shows itself only while its value asks.
#include "UI/Pieces.h"
#include "UI/ViewContext.h"

class QPushButton;

namespace mira {

class ErrorBanner : public ModelView {
    Q_OBJECT

public:
    ErrorBanner(ViewContext& context, QWidget* parent = nullptr);

protected:
    void refresh() override;

private:
    QLabel* message_;
    LinkButton* report_;
};

class PermissionBanner : public ModelView {
    Q_OBJECT

public:
    PermissionBanner(ViewContext& context, QWidget* parent = nullptr);

protected:
    void refresh() override;
};

class AudioPermissionBanner : public ModelView {
    Q_OBJECT

public:
    AudioPermissionBanner(ViewContext& context, bool compact, QWidget* parent = nullptr);

protected:
    void refresh() override;
};

// A standard button of the small control size.
QPushButton* makeSmallButton(const QString& title, QWidget* parent);

}  // namespace mira
