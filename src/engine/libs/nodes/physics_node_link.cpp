/*
 * Keeps the pointer to the current physics world, resolves handles through it, and implements the
 * zone lock and the anchor arithmetic. The lock is a spinning owner word with a recursion count,
 * so each LockZoneThread needs its own UnlockZoneThread on the same thread. The anchor helpers
 * share one sum, followed point plus anchor offset: two rewrite the offset, while TeleportAnchorTo
 * asks the body to move instead.
 */
#include "nodes/physics_node_link.h"

#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
std::atomic<IScenePhysicsWorld*> g_physicsWorld{nullptr};

// The particle's position, or the origin when the body has no such particle.
CVector3 ParticleOrOrigin(const IScenePhysicsBody& body, u32 particle)
{
    return particle < body.GetParticleCount() ? body.GetParticlePosition(particle) : body.GetOrigin();
}
} // namespace

void LockZoneThread(SPhZoneThreadLock* lock)
{
    const u64 self = CSysThread::GetCurrentId();
    if (lock->owner.load(std::memory_order_acquire) == self)
    {
        ++lock->count;
        return;
    }
    u64 expected = kNoThreadId;
    while (!lock->owner.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
    {
        // A failed exchange leaves the current owner's id in expected; without this reset the next
        // try could swap that id out and take a held lock.
        expected = kNoThreadId;
        CSysThread::YieldSlice();
    }
    lock->count = 1;
}

void UnlockZoneThread(SPhZoneThreadLock* lock)
{
    if (lock->owner.load(std::memory_order_acquire) != CSysThread::GetCurrentId())
        return;
    if (lock->count > 1)
    {
        --lock->count;
        return;
    }
    // Must precede the release store: once the owner word is free, another thread may take the
    // lock and write count.
    lock->count = 0;
    lock->owner.store(kNoThreadId, std::memory_order_release);
}

IScenePhysicsWorld* GetScenePhysicsWorld()
{
    return g_physicsWorld.load(std::memory_order_acquire);
}

void SetScenePhysicsWorld(IScenePhysicsWorld* world)
{
    g_physicsWorld.store(world, std::memory_order_release);
}

IScenePhysicsZone* ResolvePhysicsZone(const SPhItemHandle& handle)
{
    IScenePhysicsWorld* world = GetScenePhysicsWorld();
    return world != nullptr ? world->GetZone(handle) : nullptr;
}

IScenePhysicsBody* ResolvePhysicsBody(const SPhItemHandle& handle)
{
    IScenePhysicsWorld* world = GetScenePhysicsWorld();
    return world != nullptr ? world->GetBody(handle) : nullptr;
}

CVector3 GetAnchorPosition(const IScenePhysicsBody& body, u32 particle)
{
    return ParticleOrOrigin(body, particle) + body.GetAnchorOffset();
}

CVector3 GetReferencePosition(const IScenePhysicsBody& body)
{
    return body.GetOrigin() + body.GetAnchorOffset();
}

void SetAnchorTarget(IScenePhysicsBody* body, const CVector3& position, u32 particle)
{
    body->Touch();
    body->SetAnchorOffset(position - ParticleOrOrigin(*body, particle));
}

void TeleportAnchorTo(IScenePhysicsBody* body, const CVector3& position, u32 particle, u32 wake, u32 collapseSweep,
                      u32 flag)
{
    body->Teleport(position - GetAnchorPosition(*body, particle), wake, collapseSweep, flag);
}

void ShiftReferenceTo(IScenePhysicsBody* body, const CVector3& position)
{
    body->Touch();
    // The old offset cancels out: origin 1, offset 2 and position 7 give 2 + (7 - 3) = 6, and 1 +
    // 6 is 7.
    body->SetAnchorOffset(body->GetAnchorOffset() + (position - GetReferencePosition(*body)));
}
} // namespace NZyrEngine
