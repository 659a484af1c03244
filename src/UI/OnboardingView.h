#pragma once
// The welcome guide: what Miravellon needs (finding TVs, screen recording, system audio),
// which of it is already in place, a way to allow screen recording, and "Get Started", which
// records that the guide was seen.
#include <functional>

#include <QPushButton>

#include "UI/LinkButton.h"
#include "UI/ModelView.h"
#include "UI/SymbolLabel.h"
#include "UI/ViewContext.h"

namespace mira {

class OnboardingView : public ModelView {
    Q_OBJECT

public:
    OnboardingView(ViewContext& context, QWidget* parent = nullptr);

    // Called after "Get Started" has recorded the guide as seen; the host closes the guide.
    std::function<void()> onFinished;

    // "1 TV found", "3 TVs found".
    static QString foundText(size_t count);

    // One requirement row of the guide.
    struct Step {
        QWidget* row;
        QLabel* title;
        QLabel* text;
        SymbolLabel* done;
        QPushButton* action;  // null for rows that only explain
    };
    const Step& step(int index) const { return steps_.at(size_t(index)); }
    QPushButton* reopen() const { return reopen_; }
    QPushButton* getStarted() const { return getStarted_; }
    LinkButton* privacyLink() const { return privacy_; }

protected:
    void refresh() override;
    void keyPressEvent(QKeyEvent*) override;

private:
    Step makeStep(const std::string& icon, const QString& title, const QString& text, const QString& actionTitle);
    void finish();

    std::vector<Step> steps_;
    QPushButton* reopen_;
    QPushButton* getStarted_;
    LinkButton* privacy_;
};

}  // namespace mira
