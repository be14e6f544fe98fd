/*
 * Ties one physics world to the adapter through which the frame steps it. Create builds both on
 * the given heap, then publishes the world. Destroy withdraws it before freeing both, so it needs
 * that same heap.
 */
#include "engine/engine_physics.h"

#include "engine/engine_settings.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "nodes/physics_node_link.h"
#include "physics/ph_world.h"

namespace NZyrEngine
{
void CEnginePhysics::Step(u64 microseconds)
{
    m_world->Step(microseconds);
}

CEnginePhysics* CEnginePhysics::Create(CAllocator* heap, const SEngineSettings& settings)
{
    CAllocatorScope scope(heap);
    CPhWorld* world = NewWith<CPhWorld>(heap, heap);
    if (world == nullptr)
        return nullptr;
    CEnginePhysics* physics = NewWith<CEnginePhysics>(heap, world);
    if (physics == nullptr)
    {
        DeleteWith(heap, world);
        return nullptr;
    }
    world->SetMinStepUs(kMinStepUs);
    if (settings.HasFeature(kEngineFeaturePhysics))
        world->SetGravity({settings.gravity[0], settings.gravity[1], settings.gravity[2]});
    // Published only after both allocations succeed, so a failed Create leaves no pointer to a
    // freed world.
    SetCurrentPhWorld(world);
    SetScenePhysicsWorld(world->GetSceneLink());
    return physics;
}

void CEnginePhysics::Destroy(CEnginePhysics* physics, CAllocator* heap)
{
    if (physics == nullptr)
        return;
    CPhWorld* world = physics->m_world;
    // Each pointer is cleared only while it still names this world; the link comes from the world,
    // so this must precede its deletion.
    if (GetScenePhysicsWorld() == world->GetSceneLink())
        SetScenePhysicsWorld(nullptr);
    if (GetCurrentPhWorld() == world)
        SetCurrentPhWorld(nullptr);
    CAllocatorScope scope(heap);
    DeleteWith(heap, world);
    DeleteWith(heap, physics);
}
} // namespace NZyrEngine
