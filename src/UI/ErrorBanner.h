#pragma once
// The last error with its report link; shown only while there is one.
#include <QLabel>

#include "UI/LinkButton.h"
#include "UI/ModelView.h"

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

}  // namespace mira
