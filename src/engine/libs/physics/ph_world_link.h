#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "nodes/physics_node_link.h"

namespace NZyrEngine
{
class CPhWorld;
class CPhZone;

// The scene's view of one zone slot of a world. Zone records move when the
// zone table grows, so the view keeps the slot and resolves the zone at every
// call; a call on a slot that holds no live zone does nothing.
class CPhZoneLink final : public IScenePhysicsZone
{
public:
    CPhZoneLink(CPhWorld* world, u32 slot) : m_world(world), m_slot(slot) {}

    // The zone's own handle (the null handle when the slot is free).
    const SPhItemHandle& GetHandle() const override;
    // Initialises the zone with the world current; an error code when the slot is free or memory is short.
    ErrCode Init(f32 cellSize, f32 param2, CAllocator* allocator) override;
    void SetZoneFlags(u64 bits) override;
    void ClearZoneFlags(u64 bits) override;
    void ClearRequestFlags(u64 bits) override;
    // Writes the zone's transform (current) or transform2 (previous).
    void SetCurrentTransform(const STransformRow& row) override;
    void SetPreviousTransform(const STransformRow& row) override;
    // The zone lock; null when the slot is free.
    SPhZoneThreadLock* GetThreadLock() override;

private:
    CPhZone* Zone() const;

    CPhWorld* m_world;
    u32 m_slot;
};

// The scene's view of a world: it makes zones through the world and hands out
// one zone view per slot, made when the world first creates a zone in the
// slot (on the thread that creates zones) and kept for the world's life, so
// that lookups from the scene's jobs only read.
class CPhWorldLink final : public IScenePhysicsWorld
{
public:
    explicit CPhWorldLink(CPhWorld* world) : m_world(world) {}
    ~CPhWorldLink();

    // Creates a zone; its view, or null when the world cannot.
    IScenePhysicsZone* CreateZone() override;
    void DestroyZone(u32 index) override;
    IScenePhysicsZone* GetZone(const SPhItemHandle& handle) override;
    // A view of the body a handle names, null when none is live. The view is one of a small ring per thread
    // (kBodyViewsPerThread): it stays valid for the call that asked for it and the next few lookups on the thread.
    IScenePhysicsBody* GetBody(const SPhItemHandle& handle) override;

    static constexpr u32 kBodyViewsPerThread = 8;

    // Makes the view of a slot unless it exists; false when memory is short.
    bool AddView(u32 slot);

private:
    IScenePhysicsZone* ViewOf(u32 slot) const;

    CPhWorld* m_world;
    CArray<CPhZoneLink*> m_views{8};
};
} // namespace NZyrEngine
