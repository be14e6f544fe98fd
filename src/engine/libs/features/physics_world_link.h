#pragma once

#include "base/types.h"
#include "features/physics_asset_link.h"
#include "physics/physics_resource_instance.h"

namespace NZyrEngine
{
class CAllocator;

// The physics asset instance of a physics feature over the physics world: it
// loads the asset into a physics resource instance, hands the feature's
// settings to it on Activate (zone, spawn rotation, position and uniform
// scale, owner values, the body-creation option as its placement flag) and
// takes back its lists of bodies, skeletons and force fields. Enable and
// Disable switch the items as a whole. The sub-model callback is kept but
// never called: the physics assets carry no sub-model requests.
class CPhysicsWorldAssetInstance final : public CPhysicsAssetInstance
{
public:
    // allocator: the one the instance is made from, and given back to.
    explicit CPhysicsWorldAssetInstance(CAllocator* allocator) : m_allocator(allocator) {}
    // Gives nothing back: the owner deactivates and unloads first.
    ~CPhysicsWorldAssetInstance() override = default;

    // Loads the physics resource of asset; 0 or the loader's error (nothing kept).
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // Drops the resource; 0 or the first error.
    ErrCode Unload(u32 flags) override;
    // Creates the asset's items in the zone at the spawn transform (disabled); 0, or the physics error with nothing
    // created and the lists empty.
    ErrCode Activate() override;
    // Releases what Activate created and empties the lists; 0 or the first error.
    ErrCode Deactivate() override;
    // Enables / disables every item; with skipStaying, bodies that stay put are left alone.
    void Enable(bool skipStaying, u32 update) override;
    void Disable(bool skipStaying, u32 update) override;

    // The physics resource instance underneath.
    const CPhysicsResourceInstance& GetResourceInstance() const { return m_resource; }
    // The allocator that made the instance.
    CAllocator* GetAllocator() const { return m_allocator; }

private:
    CAllocator* m_allocator;
    CPhysicsResourceInstance m_resource;
};

// The physics features' link to the physics world of the process (the
// current world): instances are CPhysicsWorldAssetInstance, handles resolve
// through the world's pools and the items are seen through small views. A
// view is one of a ring per thread (kViewsPerThread): it stays valid for the
// call that asked for it and the next few lookups of its kind on the thread.
class CPhysicsWorldFeatureLink final : public IPhysicsFeatureLink
{
public:
    static constexpr u32 kViewsPerThread = 8;

    // A new instance from the current allocator; null when memory is short.
    CPhysicsAssetInstance* CreateInstance() override;
    // Frees an instance made by CreateInstance; null is ignored.
    void DestroyInstance(CPhysicsAssetInstance* instance) override;
    // The view of a live body / force field, null when the handle does not resolve.
    IPhysicsFeatureBody* GetBody(const SPhItemHandle& handle) override;
    IPhysicsFeatureForceField* GetForceField(const SPhItemHandle& handle) override;
    // The view of a live skeleton, null when the handle does not resolve.
    IPhysicsFeatureSkeleton* GetSkeleton(const SPhItemHandle& handle) override;
    // The zone's current transform with its x scale as the uniform scale; false when the zone does not resolve.
    bool GetZoneTransform(const SPhItemHandle& zone, CTransform* out) override;

    // The process's link object (it holds no state of its own).
    static CPhysicsWorldFeatureLink* Get();
};
} // namespace NZyrEngine
