#pragma once
// A model test whose fake platform each suite adjusts; no login manager is reachable, so a
// phase change holds no real activity.
#include "Kit/DesktopFakes.h"
#include "ModelTestKit.h"

namespace mira::test {

class PlatformModelTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        useMissingSystemBus(dir.path(), env);
    }
    std::shared_ptr<AppModel> make() {
        auto p = fake->platform();
        adjust(p);
        model = AppModel::make(p);
        return model;
    }
    virtual void adjust(AppModel::Platform& platform) = 0;

    ScopedEnvironment env;
};

}  // namespace mira::test
