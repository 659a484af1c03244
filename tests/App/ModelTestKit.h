#pragma once
// Helpers for tests of the application model: one Qt application object per process that
// drives the main queue, waiting on the event loop, and a model over a private settings file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "App/AppModel.h"
#include "Cast/Mirror/MirrorAudioPath.h"
#include "Kit/ChildProcess.h"

namespace mira::test {

// The process's QCoreApplication (no display), created on first use, with the main queue
// running inside its event loop.
void ensureQtApp();
// Runs Qt events (and so main-queue tasks) until `done` holds or `seconds` of real time pass.
bool runEventsUntil(const std::function<bool()>& done, double seconds = 30);
// Runs the events that are due now, and those they post, for a short real time.
void drainEvents(double seconds = 0.05);

// A platform with no displays, no windows and no services; statistics events are collected.
struct FakeModelPlatform {
    std::vector<DisplayInfo> displays;
    uint32_t mainDisplay = 0;
    std::optional<std::vector<X11Window>> windows = std::vector<X11Window>{};
    DisplayServer displayServer = DisplayServer::x11;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;

    AppModel::Platform platform();
};

// Settings in a private file; the model is made over them with the fake platform.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::shared_ptr<AppModel> makeModel();
    Defaults& settings();

    TempDir dir{"mira-model-"};
    std::shared_ptr<FakeModelPlatform> fake = std::make_shared<FakeModelPlatform>();
    std::shared_ptr<AppModel> model;
};

// Sound for a model's sessions without a sound server: an inert path that grants everything.
MirrorAudioPath::Platform inertAudioPlatform();

}  // namespace mira::test
