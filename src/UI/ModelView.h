#pragma once
// The base of every view that shows model state: refresh() recomputes all of it from the
// model and runs again on each change the view follows.
#include <initializer_list>

#include <QWidget>

#include "UI/ViewContext.h"

namespace mira {

class ModelView : public QWidget {
    Q_OBJECT

public:
    ModelView(ViewContext& context, QWidget* parent);

protected:
    AppModel& model() const { return context_.model; }
    const ViewActions& actions() const { return context_.actions; }
    ViewContext& context() const { return context_; }
    void follow(std::initializer_list<void (AppModel::*)()> changes);
    virtual void refresh() = 0;
    // A rounded background behind the whole view.
    void setBackground(const QColor& color, double radius);
    void paintEvent(QPaintEvent*) override;

private:
    ViewContext& context_;
    QColor background_;
    double radius_ = 0;
};

}  // namespace mira
