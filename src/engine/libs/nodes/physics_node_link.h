#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "nodes/scene_container.h"
#include "numerics/vector.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;

// The index of no item in a physics handle.
constexpr u32 kPhNoIndex = 0xFFFFFFFFu;

// A weak reference to an item of the physics world: the item's kind, its
// index in its pool, the index of the zone that holds it (a zone's own handle
// has its slot in index and no zone) and a serial that tells a reused index
// from the old item. The reserved word is -1 and never read.
struct SPhItemHandle
{
    CSymbol64 kind;
    u32 index = kPhNoIndex;
    u32 zone = kPhNoIndex;
    u32 serial = 0;
    u32 reserved = kPhNoIndex;

    // True when both handles name the same item: kind, index and serial equal; the zone index is not compared.
    bool IsSameItem(const SPhItemHandle& other) const
    {
        return kind.Value() == other.kind.Value() && index == other.index && serial == other.serial;
    }
};
static_assert(sizeof(SPhItemHandle) == 24);

// The owner word and recursion count with which one thread at a time works on a zone.
struct SPhZoneThreadLock
{
    // The owning thread's id, or kNoThreadId (-1) when free.
    std::atomic<u64> owner{~0ull};
    // How often the owner has taken the lock; touched only by the owner.
    u32 count = 0;
};

// Takes the zone lock for the calling thread: again at once when it already owns it, else spins until it is free.
void LockZoneThread(SPhZoneThreadLock* lock);
// Gives one hold of the zone lock back; the last one frees it. A thread that does not own the lock changes nothing.
void UnlockZoneThread(SPhZoneThreadLock* lock);

class IScenePhysicsZone;

// What the scene needs of a physics body. Positions are in the space of the
// zone that holds the body; velocities in units per second (angular in
// radians per second).
class IScenePhysicsBody
{
public:
    // True when the item's enabled bit is set.
    virtual bool IsEnabled() const = 0;
    // True when the body is fixed (body flag bit 2).
    virtual bool IsFixed() const = 0;
    // True while the body sleeps.
    virtual bool IsAsleep() const = 0;
    // True when the scene drives the body's velocity (body flag bit 11).
    virtual bool IsVelocityDriven() const = 0;
    // The zone that holds the body, null when none.
    virtual IScenePhysicsZone* GetZone() = 0;

    // The particle the node follows, -1 when the body has no anchor particle.
    virtual i32 GetAnchorParticle() const = 0;
    // The offset added to the followed point.
    virtual CVector3 GetAnchorOffset() const = 0;
    // Sets the offset added to the followed point.
    virtual void SetAnchorOffset(const CVector3& offset) = 0;
    // The body's particles.
    virtual u32 GetParticleCount() const = 0;
    // Position of particle i (below the particle count).
    virtual CVector3 GetParticlePosition(u32 i) const = 0;
    // The body's origin: its centre less its rotated, scaled centre-of-mass offset.
    virtual CVector3 GetOrigin() const = 0;
    // Marks the body touched by the scene and restarts its sleep countdown unless its sleep is held.
    virtual void Touch() = 0;
    // Moves the whole body by offset without changing its velocities (the body takes its zone's lock).
    virtual void Teleport(const CVector3& offset, u32 wake, u32 collapseSweep, u32 flag) = 0;

    // The body's orientation quaternion (x, y, z, w).
    virtual CVector4 GetOrientation() const = 0;
    // Turns the body to q: its rotation correction follows q, it is touched as by Touch, and q becomes its
    // orientation.
    virtual void SetOrientation(const CVector4& q) = 0;
    // The rotation that best fits the body's particles to its rest shape.
    virtual CVector4 GetShapeFitRotation() const = 0;
    // The shape stiffness and the body's second stiffness value.
    virtual f32 GetShapeStiffness() const = 0;
    virtual f32 GetSecondStiffness() const = 0;

    // The linear velocity.
    virtual CVector3 GetLinearVelocity() const = 0;
    // The angular velocity computed from the particles (zero for a fixed or empty body).
    virtual CVector3 GetAngularVelocity() const = 0;
    // Sets the linear velocity.
    virtual void SetLinearVelocity(const CVector3& velocity) = 0;
    // Sets the angular velocity.
    virtual void SetAngularVelocity(const CVector3& velocity) = 0;
    // Adds delta to the linear velocity.
    virtual void AddLinearVelocity(const CVector3& delta) = 0;
    // Adds delta to the angular velocity.
    virtual void AddAngularVelocity(const CVector3& delta) = 0;
    // Sets the factor by which the body's time runs relative to the world's step.
    virtual void SetTimeFactor(f32 factor) = 0;

protected:
    ~IScenePhysicsBody() = default;
};

// What the scene needs of a physics zone: a region of the world whose bodies
// live in the zone's own space, placed in the world by its transform.
class IScenePhysicsZone
{
public:
    // Bit 12 of the zone's request flags, cleared when the scene creates the zone.
    static constexpr u64 kRequestFlagCreated = 1ull << 12;
    // Bit 23 of the zone flags: the zone moved since the last step.
    static constexpr u64 kZoneFlagMoved = 1ull << 23;

    // The zone's own handle.
    virtual const SPhItemHandle& GetHandle() const = 0;
    // Sets up the zone's pools and grids from allocator with its two parameters; an error code on failure.
    virtual ErrCode Init(f32 parameter0, f32 parameter1, CAllocator* allocator) = 0;
    // Sets the given bits of the zone flags.
    virtual void SetZoneFlags(u64 bits) = 0;
    // Clears the given bits of the zone flags.
    virtual void ClearZoneFlags(u64 bits) = 0;
    // Clears the given bits of the zone's request flags.
    virtual void ClearRequestFlags(u64 bits) = 0;
    // Sets the zone's current transform (zone space to world space).
    virtual void SetCurrentTransform(const STransformRow& row) = 0;
    // Sets the zone's previous transform.
    virtual void SetPreviousTransform(const STransformRow& row) = 0;
    // The lock with which one thread at a time works on the zone.
    virtual SPhZoneThreadLock* GetThreadLock() = 0;

protected:
    ~IScenePhysicsZone() = default;
};

// What the scene needs of the physics world.
class IScenePhysicsWorld
{
public:
    // Appends a zone with the next serial; null when it cannot.
    virtual IScenePhysicsZone* CreateZone() = 0;
    // Destroys the zone of index; an index that names no zone changes nothing.
    virtual void DestroyZone(u32 index) = 0;
    // The zone a handle names; null when the handle is none, out of range, free or stale.
    virtual IScenePhysicsZone* GetZone(const SPhItemHandle& handle) = 0;
    // The body a handle names; null when the handle is none, out of range, free or stale.
    virtual IScenePhysicsBody* GetBody(const SPhItemHandle& handle) = 0;

protected:
    ~IScenePhysicsWorld() = default;
};

// The current physics world, null when none exists.
IScenePhysicsWorld* GetScenePhysicsWorld();
// Makes world (or null) the current physics world.
void SetScenePhysicsWorld(IScenePhysicsWorld* world);

// The zone handle resolved in the current world; null without a world.
IScenePhysicsZone* ResolvePhysicsZone(const SPhItemHandle& handle);
// The body handle resolved in the current world; null without a world.
IScenePhysicsBody* ResolvePhysicsBody(const SPhItemHandle& handle);

// Body-side operations of the transform push and pull.
// Position of particle (the body's origin when particle is not below the particle count) plus the anchor offset.
CVector3 GetAnchorPosition(const IScenePhysicsBody& body, u32 particle);
// The point a body without anchor particle follows: its origin plus the anchor offset.
CVector3 GetReferencePosition(const IScenePhysicsBody& body);
// Touches the body and sets the anchor offset so that the anchor of particle reaches position.
void SetAnchorTarget(IScenePhysicsBody* body, const CVector3& position, u32 particle);
// Teleports the body so that the anchor of particle reaches position.
void TeleportAnchorTo(IScenePhysicsBody* body, const CVector3& position, u32 particle, u32 wake, u32 collapseSweep,
                      u32 flag);
// Touches the body and moves its anchor offset so that its reference position reaches position.
void ShiftReferenceTo(IScenePhysicsBody* body, const CVector3& position);
} // namespace NZyrEngine
