#include "engine/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Records the order in which a frame calls its steps.
class CRecordingEngine : public CEngine
{
public:
    std::vector<std::string> steps;
    void UpdateTransforms() override { steps.push_back("UpdateTransforms"); }
    void BeginFrame() override { steps.push_back("BeginFrame"); }
    void Simulation() override { steps.push_back("Simulation"); }
    void SimulationAfter() override { steps.push_back("SimulationAfter"); }
    void UpdateSystems() override { steps.push_back("UpdateSystems"); }
    void UpdateDebugGui() override { steps.push_back("UpdateDebugGui"); }
    void UpdateGraphicsDevice() override { steps.push_back("UpdateGraphicsDevice"); }
    void ReservedStep() override { steps.push_back("ReservedStep"); }
    void RenderBefore() override { steps.push_back("RenderBefore"); }
    void Render() override { steps.push_back("Render"); }
};

TEST(Engine, AFrameRunsTheStepsInTheirFixedOrderOnlyWhileRunning)
{
    CRecordingEngine engine;
    engine.RunFrameSteps();
    EXPECT_TRUE(engine.steps.empty());
    ASSERT_EQ(engine.Init(nullptr, 0), 0);
    EXPECT_TRUE(engine.IsRunning());
    engine.RunFrameSteps();
    const std::vector<std::string> expected = {
        "UpdateSystems",        "BeginFrame",      "UpdateDebugGui", "Simulation",   "UpdateTransforms",
        "UpdateGraphicsDevice", "SimulationAfter", "ReservedStep",   "RenderBefore", "Render"};
    EXPECT_EQ(engine.steps, expected);
    EXPECT_EQ(engine.GetFrameCount(), 1u);
    ASSERT_EQ(engine.Shutdown(), 0);
    engine.steps.clear();
    engine.RunFrameSteps();
    EXPECT_TRUE(engine.steps.empty());
}

TEST(Engine, QuitRequestIsLatched)
{
    CEngine engine;
    EXPECT_FALSE(engine.IsQuitRequested());
    engine.RequestQuit();
    EXPECT_TRUE(engine.IsQuitRequested());
}
} // namespace
