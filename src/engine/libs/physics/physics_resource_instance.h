#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"
#include "physics/ph_item.h"
#include "physics/physics_resource.h"
#include "physics/physics_script.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
class CPhZone;

// The kinds of item a resource instance releases, as a deferred release names them.
enum class EPhReleaseKind : u32
{
    ForceField,
    RegionEvent,
    Script,
    Skeleton,
    Pin,
    Compound,
    Body,
};

// One item release handed to the engine's deferred physics-release queue:
// the item's zone, slot, serial and kind. The serial makes a release of a
// slot that was freed and reused in the meantime a no-op.
struct SPhDeferredRelease
{
    u32 zone;
    u32 index;
    u32 serial;
    EPhReleaseKind kind;
};

// The engine's hook for deferred releases: true when it took the release (queued for later), false when the item
// is to be released at once. Without a hook every item is released at once.
using PhDeferredReleaseHook = bool (*)(const SPhDeferredRelease& release);
void SetPhysicsDeferredReleaseHook(PhDeferredReleaseHook hook);
PhDeferredReleaseHook GetPhysicsDeferredReleaseHook();
// Releases the item a deferred release names, unless its slot is free or now holds another item (serial).
void PhRunDeferredRelease(const SPhDeferredRelease& release);

// One physics asset placed into one zone for one owner. Load binds the
// resource; Activate creates every item the descriptors describe in a fixed
// order (bodies, region events, scripts, skeletons, pins, compounds, force
// fields), keeps their handles and leaves them disabled; Enable and Disable
// switch them as a whole; Deactivate releases what Activate made; Unload drops
// the resource. Bodies are placed in jobs of four on the task kernel, the
// remaining ones on the calling thread.
//
// The owner sets zone, rotation, position, scale, flags bit 0, ownerPair,
// ownerValue and ownerWord before Activate. Handles the owner appends (beyond
// bodyCount and forceFieldCount) are enabled and disabled with the rest but
// not released. Every walk over a list skips handles that no longer resolve.
// Main thread, between zone steps.
class CPhysicsResourceInstance : public CResourceInstanceT<CPhysicsResource>
{
public:
    // Flag bits: handed to every body's placement; items enabled.
    static constexpr u32 kFlagBodyPlacement = 1u << 0;
    static constexpr u32 kFlagEnabled = 1u << 1;
    // Bodies per placement job.
    static constexpr u32 kBodiesPerJob = 4;

    struct SNameEntry
    {
        i64 key;
        SPhItemHandle item;
    };

    CPhysicsResourceInstance();
    ~CPhysicsResourceInstance() override;

    // Creates every item of the asset in the zone (see above); the base's error, or a data error when the zone
    // does not resolve (nothing created).
    ErrCode Activate() override;
    // Releases the items Activate created (deferred through the engine's hook when it takes them), empties the
    // lists and ends in the base's Deactivate.
    ErrCode Deactivate() override;
    // Enables every item (once): skipStaying leaves bodies that stay put alone; update also moves bodies between
    // grids.
    void Enable(bool skipStaying, bool update);
    // Disables every item; 0, or non-zero (nothing changed) when the items are not enabled.
    i32 Disable(bool skipStaying, bool update);
    // Sets every item's enabled bit; bodies by CPhBody::SetEnabled, with ownerWordOrNone (when not null) stored.
    void SetItemsEnabled(bool enabled, bool skipStaying, bool update, const u64* ownerWordOrNone);
    // Appends handles (owner-made items) to the body or force-field list.
    void AddBodyHandles(const SPhItemHandle* handles, u64 count);
    void AddForceFieldHandles(const SPhItemHandle* handles, u64 count);
    // The position of key in the name map: found (item, when given, overwrites its handle) or inserted there with
    // item (or the null handle).
    u64 NameMapFind(i64 key, const SPhItemHandle* item);

    SPhItemHandle zone = kPhNullHandle;
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
    u32 flags = 0;
    // The owner's entry handler, handed to every script after creation.
    PhScriptCallback ownerCallback = nullptr;
    void* ownerContext = nullptr;
    CArray<SPhItemHandle> bodies{32};
    CArray<SPhItemHandle> regionEvents{32};
    CArray<SPhItemHandle> scripts{32};
    CArray<SPhItemHandle> skeletons{32};
    CArray<SPhItemHandle> skeletonsMode2{32};
    CArray<SPhItemHandle> skeletonsMode3{32};
    CArray<SPhItemHandle> pins{32};
    CArray<SPhItemHandle> compounds{32};
    CArray<SPhItemHandle> forceFields{32};
    CArray<SNameEntry> names{32};
    bool namesUnsorted = false;
    u64 ownerValue = 0;
    u64 ownerWord = ~0ull;
    u64 bodyCount = 0;
    u64 forceFieldCount = 0;

private:
    ErrCode SetupBodies(CPhZone* zone);
    void RunBodyJob(u32 first, u32 count);
    ErrCode SetupRegionEvents(CPhZone* zone);
    void SetupScripts(CPhZone* zone);
    void SetupSkeletons(CPhZone* zone);
    void SetupPins(CPhZone* zone);
    void SetupCompounds(CPhZone* zone);
    void SetupForceFields(CPhZone* zone);
    void SortNames();
    const SPhResourceData* Data() const;
};
} // namespace NZyrEngine
