#include <gtest/gtest.h>

#include "ModelTestKit.h"
#include "Platform/Defaults.h"
#include "Platform/Dispatch.h"

namespace mira {
namespace {

using test::ModelTest;

TEST_F(ModelTest, FirstStartWithAnEmptyStore) {
    fake->displays = {{7, "HDMI-1"}, {9, "DP-1"}};
    fake->mainDisplay = 9;
    auto m = makeModel();
    EXPECT_EQ(m->mode(), CastMode::mirror);
    EXPECT_EQ(m->qualityID(), 1);
    EXPECT_EQ(m->quality().title, "High");
    EXPECT_EQ(m->bitrate(), 10.0);
    EXPECT_EQ(m->latency(), 200);
    EXPECT_TRUE(m->sendAudio());
    EXPECT_FALSE(m->silentMac());
    EXPECT_FALSE(m->privacyMode());
    EXPECT_EQ(m->subtitleScale(), 1.0);
    EXPECT_EQ(m->mediaQuality(), MediaQuality::automatic);
    EXPECT_TRUE(m->showOnboarding());
    EXPECT_TRUE(m->shareDiagnostics());
    EXPECT_EQ(m->statusText(), "Ready to cast");
    EXPECT_EQ(m->phase(), AppModel::Phase::idle);
    EXPECT_FALSE(m->selectedDevice());
    EXPECT_EQ(m->displays().size(), 2u);
    // The main display is chosen during creation, and saved.
    EXPECT_EQ(m->selectedDisplay(), 9u);
    EXPECT_EQ(settings().integer("display"), 9);
}

TEST_F(ModelTest, MainQueueRunsInsideTheQtEventLoop) {
    bool ran = false;
    Queue::global()->async([&] { Queue::main()->async([&] { ran = true; }); });
    EXPECT_TRUE(test::runEventsUntil([&] { return ran; }));
}

}  // namespace
}  // namespace mira
