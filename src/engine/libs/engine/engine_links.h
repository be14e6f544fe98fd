// The frame's links to the process's scene container and GPU particle system
// manager: each forwards the frame's calls to the object published now and
// does nothing while none is.
#pragma once

#include "engine/engine_services.h"

namespace NZyrEngine
{
// The current scene container and its node tables.
class CEngineSceneLink : public CEngineScene
{
public:
    // The node tables' before-simulation phase with the frame time in seconds.
    void SimulationBefore(f32 seconds) override;
    // The node tables' simulation phase with the frame time in seconds.
    void Simulation(f32 seconds) override;
    // The node tables' after-simulation phase with the frame time in seconds.
    void SimulationAfter(f32 seconds) override;
    // The container's world matrices, with scratch lists from stack.
    void UpdateWorldTransforms(CStackAllocator* stack) override;
    // Clears the container's rendered mark.
    void ClearRenderedMark() override;
};

// The current GPU particle system manager.
class CEngineParticlesLink : public CEngineParticles
{
public:
    // The manager's per-frame update: pending attachments, then the recycling of stopped effects.
    void ApplyQueuedWork() override;
};
} // namespace NZyrEngine
