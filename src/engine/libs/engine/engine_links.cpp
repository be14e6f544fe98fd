/*
 * Carries the frame's scene and particle calls to the objects published at that moment. The links
 * store no pointer, so a replaced container or manager is picked up at the next call. Simulation
 * phases go through the container's node tables, while world matrices and the rendered mark go to
 * the container itself.
 */
#include "engine/engine_links.h"

#include "memory/stack_allocator.h"
#include "nodes/gpu_particle_system_manager.h"
#include "nodes/scene_container.h"
#include "nodes/scene_node_tables.h"

namespace NZyrEngine
{
namespace
{
// Null without a container, and a null from GetNodeTables passes through too, so one test in each
// simulation phase covers both.
CSceneNodeTables* CurrentNodeTables()
{
    CSceneContainer* container = GetSceneContainer();
    return container != nullptr ? container->GetNodeTables() : nullptr;
}
} // namespace

void CEngineSceneLink::SimulationBefore(f32 seconds)
{
    if (CSceneNodeTables* tables = CurrentNodeTables())
        tables->SimulationBefore(seconds);
}

void CEngineSceneLink::Simulation(f32 seconds)
{
    if (CSceneNodeTables* tables = CurrentNodeTables())
        tables->Simulation(seconds);
}

void CEngineSceneLink::SimulationAfter(f32 seconds)
{
    if (CSceneNodeTables* tables = CurrentNodeTables())
        tables->SimulationAfter(seconds);
}

void CEngineSceneLink::UpdateWorldTransforms(CStackAllocator* stack)
{
    if (CSceneContainer* container = GetSceneContainer())
        container->UpdateWorldMatrices(stack);
}

void CEngineSceneLink::ClearRenderedMark()
{
    if (CSceneContainer* container = GetSceneContainer())
        container->ClearFlags(CSceneContainer::kFlagRendered);
}

void CEngineParticlesLink::ApplyQueuedWork()
{
    if (CGPUParticleSystemManager* manager = GetGPUParticleSystemManager())
        manager->Update();
}
} // namespace NZyrEngine
