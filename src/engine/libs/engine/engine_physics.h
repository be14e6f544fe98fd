#pragma once

#include "base/types.h"
#include "engine/engine_services.h"

namespace NZyrEngine
{
class CAllocator;
class CPhWorld;
struct SEngineSettings;

// The engine's physics world: the one CPhWorld, built on the physics fast
// heap, made the current world and the scene's world, stepped by the frame.
class CEnginePhysics final : public CEnginePhysicsWorld
{
public:
    // The minimum step of the engine's world in microseconds.
    static constexpr u64 kMinStepUs = 33333;

    explicit CEnginePhysics(CPhWorld* world) : m_world(world) {}
    // Advances every zone of the world by a frame time in microseconds.
    void Step(u64 microseconds) override;
    CPhWorld* GetWorld() const { return m_world; }

    // Builds the world with heap current, makes it current, publishes it to the scene, sets the minimum step and,
    // when the settings turn physics on, the settings' gravity; null (nothing left behind) when memory is short.
    static CEnginePhysics* Create(CAllocator* heap, const SEngineSettings& settings);
    // Clears the current world, then destroys the world with heap current and frees the adapter; null is ignored.
    static void Destroy(CEnginePhysics* physics, CAllocator* heap);

private:
    CPhWorld* m_world;
};
} // namespace NZyrEngine
