#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "nodes/physics_node_link.h"
#include "nodes/scene_node_tables.h"
#include "numerics/transform.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
class CAnimationFeature;
class CNode;

// Sub-model event kinds a physics asset instance raises.
enum EPhysicsSubModelEvent : u32
{
    kSubModelCreate = 0,
    kSubModelDestroy = 1,
    kSubModelShow = 2,
    kSubModelHide = 3,
};

// A sub-model a physics asset asks for: its asset, and what the physics
// feature writes back (the model made for it and its body handle list).
struct SPhysicsSubModelRequest
{
    CSymbol64 asset;
    class CModel* model = nullptr;
    const CArray<SPhItemHandle>* bodies = nullptr;
};

// The record a sub-model callback receives.
struct SPhysicsSubModelEvent
{
    SPhysicsSubModelRequest* request = nullptr;
    u32 kind = kSubModelCreate;
};

// The sub-model callback and its context.
using PhysicsSubModelCallback = void (*)(void* context, const SPhysicsSubModelEvent& event);

// A body of a physics asset instance as the physics feature works on it.
class IPhysicsFeatureBody
{
public:
    // First flag word: bit 2 particle clusters, bit 3 and bit 29 deferral marks, bits 27 and 28 main-body marks.
    virtual u32 GetFlags() const = 0;
    virtual void SetFlags(u32 flags) = 0;
    // Second flag word: bit 18 never deferred, bit 31 in view.
    virtual u32 GetFlags2() const = 0;
    virtual void SetFlags2(u32 flags) = 0;
    // True when the body has cluster data with a non-zero cluster weight.
    virtual bool HasWeightedClusters() const = 0;
    // The value of the body's group, 0 without a group.
    virtual u64 GetGroupValue() const = 0;
    // Stores the owning model's presence tag.
    virtual void SetOwnerTag(u32 tag) = 0;
    // Takes the body out of the simulation (update: refresh the zone's lists at once).
    virtual void Disable(u32 update) = 0;
    // Clears the body's simulation-weight scaling.
    virtual void ClearWeightScaling() = 0;
    // One cluster preparation step; true while it reports more work.
    virtual bool StepClusters(u32 step) = 0;
    // One finishing step; true while it reports more work.
    virtual bool StepFinish(u32 step) = 0;
    // True while the body takes part in the simulation.
    virtual bool IsSimulated() const = 0;
    // The bounding sphere in zone space.
    virtual SSceneSphere GetBoundingSphere() const = 0;
    // Writes the body's skinning bones into a buffer of entryCount 48-byte transposed 3x4 entries, transform
    // taking zone space to model space; a body without skinning output writes nothing.
    virtual void WriteSkinningMatrices(void* buffer, u64 entryCount, const CMatrix34& transform) const
    {
        (void)buffer;
        (void)entryCount;
        (void)transform;
    }

protected:
    ~IPhysicsFeatureBody() = default;
};

// A physics skeleton as the physics feature drives it.
class IPhysicsFeatureSkeleton
{
public:
    // The flag word: bit 0 not driven, bit 1 cleared on binding, bits 3-5 from the scene asset, bit 7 keeps the
    // joints' placement.
    virtual u32 GetFlags() const = 0;
    virtual void SetFlags(u32 flags) = 0;
    // True while the skeleton is active.
    virtual bool IsActive() const = 0;
    // Gives every joint the placement transform.
    virtual void SetPlacement(const CTransform& placement) = 0;
    // Sets the joints' animated targets from the animation feature's pose under the model transform.
    virtual void SetTargetPose(const CAnimationFeature& animation, const CTransform& model) = 0;

protected:
    ~IPhysicsFeatureSkeleton() = default;
};

// A force field of a physics asset instance.
class IPhysicsFeatureForceField
{
public:
    // Stores the owning model's presence tag.
    virtual void SetOwnerTag(u32 tag) = 0;

protected:
    ~IPhysicsFeatureForceField() = default;
};

// The physics asset instance of a physics feature: a resource instance of
// the model's physics asset whose activation creates its bodies, skeletons
// and force fields in the zone at the spawn transform, and whose enable and
// disable move them in and out of the world.
class CPhysicsAssetInstance : public CResourceInstance
{
public:
    // Enables every item the instance made; with skipStaying deferred bodies are left alone.
    virtual void Enable(bool skipStaying, u32 update) = 0;
    // Disables every item the instance made; with skipStaying deferred bodies are left alone.
    virtual void Disable(bool skipStaying, u32 update) = 0;

    // Settings read by the activation.
    SPhItemHandle zone;
    CTransform spawn;
    PhysicsSubModelCallback subModelCallback = nullptr;
    void* subModelContext = nullptr;
    u64 ownerValue = 0;
    u64 ownerWord = ~0ull;
    u32 bodyCreationOption = 0;
    // The items the activation made.
    CArray<SPhItemHandle> bodies;
    CArray<SPhItemHandle> skeletons;
    CArray<SPhItemHandle> forceFields;
    // Bones the asset's bodies skin, joints of the animation skeleton included (0 when the asset skins none).
    u64 skinningBones = 0;
};

// The physics side the physics feature reaches through one process-wide
// link: it makes the asset instances and resolves the handles of their items
// and zones. The physics world installs it.
class IPhysicsFeatureLink
{
public:
    // A new, empty asset instance; null when none can be made.
    virtual CPhysicsAssetInstance* CreateInstance() = 0;
    // Destroys an instance made by CreateInstance.
    virtual void DestroyInstance(CPhysicsAssetInstance* instance) = 0;
    // The item a handle names; null when it does not resolve.
    virtual IPhysicsFeatureBody* GetBody(const SPhItemHandle& handle) = 0;
    virtual IPhysicsFeatureSkeleton* GetSkeleton(const SPhItemHandle& handle) = 0;
    virtual IPhysicsFeatureForceField* GetForceField(const SPhItemHandle& handle) = 0;
    // The zone's transform (zone space to world space); false when the zone does not resolve.
    virtual bool GetZoneTransform(const SPhItemHandle& zone, CTransform* out) = 0;

protected:
    ~IPhysicsFeatureLink() = default;
};

// What the engine tells the physics features: the node sub-models are parented under, and whether deferred
// bodies are kept out of the world (true when the engine's feature bit 6 is clear).
struct SPhysicsFeatureSettings
{
    CNode* physicsRoot = nullptr;
    bool keepDeferred = false;
};

// The process's physics link, null when none is installed.
IPhysicsFeatureLink* GetPhysicsFeatureLink();
void SetPhysicsFeatureLink(IPhysicsFeatureLink* link);
// The engine's settings of the physics features.
const SPhysicsFeatureSettings& GetPhysicsFeatureSettings();
void SetPhysicsFeatureSettings(const SPhysicsFeatureSettings& settings);
} // namespace NZyrEngine
