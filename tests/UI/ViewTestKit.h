#pragma once
// Views over a model made with the model tests' fake platform, in an offscreen Qt widget
// application; every call a view makes through its actions is recorded by name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "App/ModelTestKit.h"
#include "Platform/Runtime/Defaults.h"
#include "UI/ViewContext.h"

namespace mira::test {

// The process's QApplication on the offscreen platform, driving the main queue.
void ensureWidgetApp();

CastDevice tv(const std::string& id, const std::string& name, std::optional<std::string> model = std::nullopt);

class ViewTest : public ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A view made with the context, placed in the shown host window.
    template <typename V, typename... A>
    V* place(A&&... args) {
        auto* view = new V(*context, std::forward<A>(args)..., host.get());
        hostBox->addWidget(view);
        settle();
        return view;
    }
    // Lays out and paints what changed.
    void settle();
    // A new model over the fake platform as it is now, and a new context for it; before any
    // view is placed.
    void remakeModel();

    std::unique_ptr<ViewContext> context;
    std::unique_ptr<QWidget> host;
    QVBoxLayout* hostBox = nullptr;
    std::vector<std::string> calls;
    // Addresses this desktop has no program for; every other one opens.
    std::set<std::string> unopenable;
};

}  // namespace mira::test
