/*
 * Places a loaded physics asset in a zone and takes it out again. Activate makes one zone item per
 * descriptor, bodies first because later items refer to them by index, and leaves everything
 * disabled until Enable. The handle lists keep the descriptors' positions, with a null handle
 * where the zone had no room, so an index in a descriptor is also an index in a list. Handles are
 * resolved at each use, and those that no longer resolve are passed over. Deactivate releases the
 * items at once or through a process-wide hook, whose postponed work comes back through
 * PhRunDeferredRelease.
 */
#include "physics/physics_resource_instance.h"

#include "containers/error.h"
#include "containers/sort.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"
#include "numerics/matrix.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"
#include "physics/shared_use_scope.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Stored with release and loaded with acquire order, so a thread that sees the hook also sees what
// was written before it was set.
std::atomic<PhDeferredReleaseHook> g_deferredReleaseHook{nullptr};

constexpr const char* kBodyJobLabel = "ph|resinst|setup_bodies";
constexpr const char* kBodyWaitLabel = "[CPhysicsResourceInstance::SetupBodies]";
// The zone's job counter the body jobs are counted on (the finalize counter: no phase runs between steps).
constexpr u32 kBodyJobCounter = 0;

// Maps the kind kept in a release request to the zone's own item kind. Body leaves the switch and
// shares the last return, which also takes any value outside the listed kinds.
EPhItemKind ZoneKindOf(EPhReleaseKind kind)
{
    switch (kind)
    {
    case EPhReleaseKind::ForceField:
        return EPhItemKind::ForceField;
    case EPhReleaseKind::RegionEvent:
        return EPhItemKind::RegionEvent;
    case EPhReleaseKind::Script:
        return EPhItemKind::Script;
    case EPhReleaseKind::Skeleton:
        return EPhItemKind::Skeleton;
    case EPhReleaseKind::Pin:
        return EPhItemKind::Pin;
    case EPhReleaseKind::Compound:
        return EPhItemKind::Compound;
    case EPhReleaseKind::Body:
        break;
    }
    return EPhItemKind::Body;
}

// Releases item now, or hands it to the engine's deferred-release hook when one is set and takes it.
void ReleaseItem(CPhZone* zone, const SPhItemHandle& item, EPhReleaseKind kind)
{
    const EPhItemKind zoneKind = ZoneKindOf(kind);
    // A handle whose slot was freed or reused since must not remove the item now living there.
    // Serial 0 is refused separately, because a slot reporting 0 would otherwise match it.
    if (zone->GetSlotSerial(zoneKind, item.index) != item.serial || item.serial == 0)
        return;
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread changes the hook in between. A hook that returns false declines the item, which is
    // then removed here.
    const PhDeferredReleaseHook hook = g_deferredReleaseHook.load(std::memory_order_acquire);
    if (hook != nullptr && hook(SPhDeferredRelease{item.zone, item.index, item.serial, kind}))
        return;
    zone->RemoveItem(zoneKind, item.index);
}

void ReleaseList(CPhZone* zone, const CArray<SPhItemHandle>& list, u64 count, EPhReleaseKind kind)
{
    // The count may be smaller than the list: handles past it belong to someone else and are left
    // alone. With 10 bodies from the asset and 3 appended after activation, only entries 0 to 9
    // are released.
    for (u64 i = 0; i < count && i < list.Count(); ++i)
        ReleaseItem(zone, list[i], kind);
}

// p mapped by the instance matrix: rotation, uniform scale, translation.
CVector3 MapPoint(const CVector4& rotation, f32 scale, const CVector3& position, const CVector3& p)
{
    // With no rotation, scale 2 and position (10, 0, 0), the point (1, 2, 3) becomes (12, 4, 6):
    // the position is added last and so is not scaled.
    CVector3 r;
    QuatRotateVector(&r, p, rotation);
    return r * scale + position;
}

// Sets or clears the enabled bit of every item of list that resolves.
void SetListEnabled(const CArray<SPhItemHandle>& list, bool enabled)
{
    for (const SPhItemHandle& h : list)
        if (CPhItem* item = PhGetItem(h))
            item->SetEnabledFlag(enabled);
}
} // namespace

void SetPhysicsDeferredReleaseHook(PhDeferredReleaseHook hook)
{
    g_deferredReleaseHook.store(hook, std::memory_order_release);
}

PhDeferredReleaseHook GetPhysicsDeferredReleaseHook()
{
    return g_deferredReleaseHook.load(std::memory_order_acquire);
}

void PhRunDeferredRelease(const SPhDeferredRelease& release)
{
    // Item serials are unique in the world, so the serial check below also covers a zone slot reused since.
    CPhWorld* world = GetCurrentPhWorld();
    // The request may outlive the world or the zone it was made for; either one missing ends the
    // work quietly.
    CPhZone* zone = world != nullptr ? world->GetZoneAt(release.zone) : nullptr;
    if (zone == nullptr)
        return;
    const EPhItemKind kind = ZoneKindOf(release.kind);
    // A slot freed and handed to another item since the release was queued keeps that item.
    if (release.serial == 0 || zone->GetSlotSerial(kind, release.index) != release.serial)
        return;
    zone->RemoveItem(kind, release.index);
}

CPhysicsResourceInstance::CPhysicsResourceInstance() = default;

CPhysicsResourceInstance::~CPhysicsResourceInstance()
{
    // Only the lists' storage is given back here. The items the handles name stay in the zone
    // until Deactivate releases them.
    bodies.Free();
    regionEvents.Free();
    scripts.Free();
    skeletons.Free();
    skeletonsMode2.Free();
    skeletonsMode3.Free();
    pins.Free();
    compounds.Free();
    forceFields.Free();
    names.Free();
}

const SPhResourceData* CPhysicsResourceInstance::Data() const
{
    // Null without a resource. Activate tests for that before any setup step, which is why the
    // setup methods dereference the result directly.
    const CPhysicsResource* resource = Get();
    return resource != nullptr ? &resource->GetData() : nullptr;
}

ErrCode CPhysicsResourceInstance::Activate()
{
    if (const ErrCode code = CResourceInstance::Activate(); code != kOk)
        return code;
    CPhZone* z = PhGetZone(zone);
    if (z == nullptr || Data() == nullptr)
        return ZYR_RAISE(kDataError, "Physics resource instance: the zone (%u) or the resource is missing", zone.index);
    {
        CAllocatorScope scope(z->allocator);
        // The order of these steps follows their references: scripts look up their gates among the
        // region events, skeletons, pins and compounds take handles from the body list, and force
        // fields may attach to a body or to a skeleton's joint. Moving a step ahead of one it
        // depends on would make it read an empty or incomplete list.
        if (const ErrCode code = SetupBodies(z); code != kOk)
            return code;
        if (const ErrCode code = SetupRegionEvents(z); code != kOk)
            return code;
        SetupScripts(z);
        SetupSkeletons(z);
        SetupPins(z);
        SetupCompounds(z);
        SetupForceFields(z);
    }
    for (const SPhItemHandle& h : scripts)
        if (CPhScript* script = PhGetScript(h))
        {
            // The owner's callback and context are put in before Setup, so the script already has
            // them when it starts.
            script->callback = ownerCallback;
            script->callbackContext = ownerContext;
            script->Setup();
        }
    // Enable returns at once while the flag is set, so the flag and the items have to agree from
    // the start: both are put to disabled here. Skipping is off, so bodies that stay through a
    // later Disable are switched off too, and the null owner word leaves the one set at placement.
    flags &= ~kFlagEnabled;
    SetItemsEnabled(false, false, false, nullptr);
    return kOk;
}

// Works in three stages: slots and records are made one by one under the zone's lock, the bodies
// are placed by jobs, and they are activated on the calling thread after the wait. A body that
// cannot be made does not stop the others; the first error is returned at the end and later ones
// are released, since only one can be handed back.
ErrCode CPhysicsResourceInstance::SetupBodies(CPhZone* z)
{
    const SPhResourceData& data = *Data();
    const u32 n = static_cast<u32>(data.bodies.Count());
    bodyCount = n;
    if (!bodies.Reset(n))
        return ZYR_RAISE(kCodeError, "Physics resource instance: no memory for %u body handles", n);
    ErrCode first = kOk;
    z->Lock();
    for (u32 i = 0; i < n; ++i)
    {
        const u32 slot = z->CreateBody();
        if (slot == kPhNoIndex)
        {
            // A zone out of body slots refuses the instance rather than placing it with bodies missing.
            bodies[i] = kPhNullHandle;
            ErrCode code = ZYR_RAISE(kCodeError, "Physics resource instance: the zone has no room for body %u of %u",
                                     i, n);
            if (first == kOk)
                first = code;
            else
                ReleaseError(&code);
            continue;
        }
        CPhBody* body = z->bodies.At(slot);
        // The handle is taken from the record itself, so it carries the serial that later lookups
        // compare.
        bodies[i] = body->self;
        ErrCode code = body->Create(&data.bodies[i]);
        if (code == kOk)
            continue;
        // A body its descriptor cannot make (counts past the 16-bit indices) is given back at once: placing it
        // would size its grids from the refused counts.
        z->RemoveItemNow(EPhItemKind::Body, slot);
        bodies[i] = kPhNullHandle;
        if (first == kOk)
            first = code;
        else
            ReleaseError(&code);
    }
    z->Unlock();
    // The body jobs allocate from the zone's allocator on several workers at once.
    CSharedUseScope sharedUse(z->allocator);
    // Each job gets its own range of indices and writes only the bodies in it. The inner lambda
    // copies start and count, as it may run after the lambda that made it has returned.
    SpawnOrRunRanges(
        n, kBodiesPerJob,
        [this](u64 start, u64 count) { return [this, start, count]() { RunBodyJob(u32(start), u32(count)); }; },
        &z->jobCounters[kBodyJobCounter], kBodyJobLabel);
    // The jobs use this instance and its body list, and Activate below needs placed bodies, so
    // nothing may go on before the counter is done. The wait also keeps the shared use of the
    // allocator open until the last job has finished.
    WaitForPhaseCounter(&z->jobCounters[kBodyJobCounter], kBodyWaitLabel);
    for (u32 i = 0; i < n; ++i)
        if (CPhBody* body = PhGetBody(bodies[i]))
            body->Activate(true);
    return first;
}

void CPhysicsResourceInstance::RunBodyJob(u32 first, u32 count)
{
    const SPhResourceData& data = *Data();
    for (u32 i = first; i < first + count; ++i)
    {
        CPhBody* body = PhGetBody(bodies[i]);
        // A refused body left a null handle. It is skipped without shifting the index, so every
        // other body still meets its own descriptor.
        if (body == nullptr)
            continue;
        const SPhBodyDescriptor& d = data.bodies[i];
        SPhPlacement placement;
        // The order of the factors matters, since quaternion products do not commute: the
        // instance's rotation goes on the left, as the outer one, and the body's own on the right.
        QuatMultiply(&placement.transform.rotation, rotation, d.rotation);
        placement.transform.translation = MapPoint(rotation, scale, position, d.position);
        // Scales multiply: a body of scale 0.5 in an instance of scale 2 is placed at scale 1, and
        // its offset from the instance's position doubles through MapPoint.
        placement.transform.scale = d.scale * scale;
        placement.linearVelocity = d.linearVelocity;
        placement.angularAxis = d.angularAxis;
        placement.angularSpeed = d.angularSpeed;
        body->Place(&d, placement, (flags & kFlagBodyPlacement) != 0);
        body->ownerValue = ownerValue;
        body->ownerWord = ownerWord;
    }
}

// Makes the region events and enters the named ones in the name map. Like SetupBodies it goes on
// after a failure and returns the first error, so the list is complete even when Activate is going
// to fail.
ErrCode CPhysicsResourceInstance::SetupRegionEvents(CPhZone* z)
{
    const SPhResourceData& data = *Data();
    SortNames();
    ErrCode first = kOk;
    for (const SPhRegionDesc& r : data.regions)
    {
        const u32 slot = z->CreateRegionEvent();
        if (slot == kPhNoIndex)
        {
            // The list keeps descriptor positions: scripts name their gates by them.
            regionEvents.Add(kPhNullHandle);
            ErrCode code = ZYR_RAISE(kCodeError, "Physics resource instance: the zone has no room for region %llu",
                                     static_cast<unsigned long long>(regionEvents.Count() - 1));
            if (first == kOk)
                first = code;
            else
                ReleaseError(&code);
            continue;
        }
        CPhRegionEvent* region = z->regionEvents.At(slot);
        // Copied out because it is needed twice: for the list here and for the name map at the end
        // of the loop.
        const SPhItemHandle handle = region->self;
        regionEvents.Add(handle);
        region->name = r.name;
        region->tag = r.tag;
        region->categoryBits = r.categoryBits;
        region->reservedWord = r.reservedWord;
        region->ownerValue = ownerValue;
        // Volume ranges were checked when the asset was read.
        for (u64 v = r.firstVolume; v < u64{r.firstVolume} + r.volumeCount; ++v)
        {
            const SPhVolumeDesc& volume = data.volumes[v];
            // A sphere keeps its radius in halfExtents.x; the other two extents are not read. A
            // volume of any other kind than sphere or box adds nothing.
            if (volume.kind == SPhVolumeDesc::kKindSphere)
                region->AddSphere(volume.centre, volume.halfExtents.x);
            else if (volume.kind == SPhVolumeDesc::kKindBox)
                region->AddBox(volume.centre, volume.rotation, volume.halfExtents);
        }
        region->transform.rotation = rotation;
        region->transform.translation = position;
        // Called once the volumes and the transform are in, since the shape is worked out from
        // them. A region whose shape fails keeps its handle in the list and its entry in the name
        // map.
        ErrCode code = region->UpdateShape();
        if (code != kOk && first == kOk)
            first = code;
        else if (code != kOk)
            ReleaseError(&code);
        // Regions without a name are left out of the map. If two share a name, the later one's
        // handle replaces the earlier one's, as NameMapFind overwrites the entry it finds.
        if (!r.name.IsEmpty())
            NameMapFind(r.name.Signed(), &handle);
    }
    return first;
}

// Copies each script descriptor into a zone script: the medium, the effect volumes, the
// turbulence, the spawning values and the gates. It returns no error: a script without a slot
// becomes a null handle, and a refused grid entry is only logged.
void CPhysicsResourceInstance::SetupScripts(CPhZone* z)
{
    for (const SPhScriptDesc& s : Data()->scripts)
    {
        const u32 slot = z->CreateScript();
        if (slot == kPhNoIndex)
        {
            scripts.Add(kPhNullHandle);
            continue;
        }
        CPhScript* script = z->scripts.At(slot);
        scripts.Add(script->self);
        script->tag = s.symbolA;
        script->descriptor = s.symbolB;
        SPhMediumParams& m = script->medium;
        m.airDensity = s.airDensity;
        m.valueA = s.valueA;
        m.valueB = s.valueB;
        m.windStrength = s.windStrength;
        // The direction (0, 3, 4) has length 5 and is stored as (0, 0.6, 0.8). The test that
        // follows also turns away a NaN length, which fails the comparison, and an infinite one,
        // whose inverse would give zeros or NaNs.
        const f32 length = Length(s.windDirection);
        // A zero direction cannot be normalised: the medium keeps its own.
        if (length > 0.0f && std::isfinite(length))
            m.windDirection = s.windDirection * (1.0f / length);
        m.swingRange = {s.windRanges[0], s.windRanges[1]};
        m.pitchRange = {s.windRanges[2], s.windRanges[3]};
        m.gustMin = s.windRanges[4];
        m.gustMax = s.windRanges[5];
        m.timeScale = s.timeScale;
        // Minus infinity stands for a value the descriptor does not give, so the medium needs no
        // separate flag for it.
        m.valueC = (s.flags & SPhScriptDesc::kFlagValueCGiven) != 0 ? s.valueC : -kPhInfinity;
        m.waterDensity = s.waterDensity;
        m.valueD = s.valueD;
        m.valueE = s.valueE;
        // Comes after the wind ranges, gust limits and time scale are set, so the gusts are built
        // from this descriptor's values and not from the defaults.
        m.BuildGusts();
        script->value24 = s.value24;
        // Ranges were checked when the asset was read.
        const SPhResourceData& data = *Data();
        for (u64 v = s.firstEffectVolume; v < u64{s.firstEffectVolume} + s.effectVolumeCount; ++v)
        {
            const SPhVolumeDesc& volume = data.volumes[v];
            if (volume.kind == SPhVolumeDesc::kKindSphere)
                script->AddEffectSphere(volume.centre, volume.halfExtents.x);
            else if (volume.kind == SPhVolumeDesc::kKindBox)
                script->AddEffectBox(CTransformTRS(volume.centre, volume.rotation, volume.halfExtents));
        }
        script->strength = s.turbulenceStrength;
        script->extent = s.turbulenceExtent;
        script->magnitudeMin = s.turbulenceMagnitude[0];
        script->magnitudeMax = s.turbulenceMagnitude[1];
        script->speedScale = s.turbulenceSpeedScale;
        script->InitMotions();
        // Flag bits 0, 2, 3, 4, 5, 7, 6 of the descriptor are the script's bits 0 .. 6.
        const u32 from[7] = {0, 2, 3, 4, 5, 7, 6};
        // Descriptor flags 0x81 have bits 0 and 7 set. Bit 0 stays bit 0 and bit 7 is entry 5 of
        // the table, so the script gets 0x21. Descriptor bit 1 is not in the table and does not
        // reach scriptFlags.
        for (u32 bit = 0; bit < 7; ++bit)
            if ((s.flags & (1u << from[bit])) != 0)
                script->scriptFlags |= 1u << bit;
        for (u64 t = s.firstTemplate; t < u64{s.firstTemplate} + s.templateCount; ++t)
            script->templates.Add(data.spawnTemplates[t]);
        for (u64 v = s.firstSpawnVolume; v < u64{s.firstSpawnVolume} + s.spawnVolumeCount; ++v)
        {
            const SPhVolumeDesc& volume = data.volumes[v];
            if (volume.kind == SPhVolumeDesc::kKindSphere)
                script->spawnSpheres.Add(
                    CVector4{volume.centre.x, volume.centre.y, volume.centre.z, volume.halfExtents.x});
            else if (volume.kind == SPhVolumeDesc::kKindBox)
            {
                const CTransformTRS box(volume.centre, volume.rotation, volume.halfExtents);
                script->spawnBoxes.Add(box);
                PhGrowBoundsByBox(&script->boundsMin, &script->boundsMax, box);
            }
        }
        script->maxLive = s.maxLive;
        script->rate = s.spawnRate;
        script->ranges[0] = {s.lifetime[0], s.lifetime[1]};
        const f32 mins[6] = {s.angularMin.x, s.angularMin.y, s.angularMin.z,
                             s.linearMin.x,  s.linearMin.y,  s.linearMin.z};
        const f32 maxs[6] = {s.angularMax.x, s.angularMax.y, s.angularMax.z,
                             s.linearMax.x,  s.linearMax.y,  s.linearMax.z};
        // Range 0 holds the lifetime, so these start at 1: ranges 1 to 3 are the angular x, y and
        // z, ranges 4 to 6 the linear ones. For r = 4 the linear y limits go to ranges[5].
        for (u32 r = 0; r < 6; ++r)
            script->ranges[1 + r] = {mins[r], maxs[r]};
        // Region indices are descriptor positions, which is why SetupRegionEvents adds a null
        // handle for a region it could not make. A script whose descriptor names no region gets a
        // null gate as well.
        auto gate = [this](u32 region) { return region != kPhDescNone ? regionEvents[region] : kPhNullHandle; };
        script->mediumGate = gate(s.mediumRegion);
        script->turbulenceGate = gate(s.turbulenceRegion);
        script->spawnGate = gate(s.spawnRegion);
        script->transform.rotation = rotation;
        script->transform.position = position;
        // Both poses start equal, so the first step sees no movement from a default pose to the
        // placed one.
        script->currentPose = script->previousPose = script->transform;
        // A volume the grid refuses is reported; the script still works without its grid entry.
        if (const ErrCode code = script->RegisterInGrid(); code != kOk)
            ReportError(code, kLogError);
    }
}

void CPhysicsResourceInstance::SetupSkeletons(CPhZone* z)
{
    for (const SPhSkeletonDesc& k : Data()->skeletons)
    {
        const u32 slot = z->CreateSkeleton();
        if (slot == kPhNoIndex)
        {
            skeletons.Add(kPhNullHandle);
            continue;
        }
        CPhSkeleton* skeleton = z->skeletons.At(slot);
        skeletons.Add(skeleton->self);
        CTransform placement;
        placement.rotation = rotation;
        placement.translation = position;
        placement.scale = scale;
        // Setup gets the whole body list together with the instance's placement, so the bodies
        // have to exist by now.
        skeleton->Setup(k, bodies, placement);
        // Skeletons of kinds 2 and 3 are listed a second time by kind and start disabled. The main
        // list still holds them, and it is the one that SetItemsEnabled and Deactivate go through,
        // so the two extra lists must not be released as well.
        if (k.kind == 2 || k.kind == 3)
        {
            (k.kind == 2 ? skeletonsMode2 : skeletonsMode3).Add(skeleton->self);
            skeleton->SetEnabledFlag(false);
        }
    }
}

void CPhysicsResourceInstance::SetupPins(CPhZone* z)
{
    // The list is filled completely before any pin is set up, and it has to be empty on entry: the
    // second loop pairs pins[i] with descriptor i. Deactivate's clearing of the lists provides
    // that for the next activation.
    for (u64 i = 0; i < Data()->pins.Count(); ++i)
    {
        const u32 slot = z->CreatePinConstraint();
        pins.Add(slot != kPhNoIndex ? z->pins.At(slot)->self : kPhNullHandle);
    }
    // A pin whose descriptor does not fit the instance's bodies is reported and stays broken; the rest go on.
    CTransform placement;
    placement.rotation = rotation;
    placement.translation = position;
    placement.scale = scale;
    for (u64 i = 0; i < pins.Count(); ++i)
        if (CPhPinConstraint* pin = PhGetPinConstraint(pins[i]))
        {
            // The handle list is passed with its length, which gives Setup the bound for the
            // descriptor's body indexes.
            const ErrCode code = pin->Setup(&Data()->pins[i], bodies.Data(), static_cast<u32>(bodies.Count()), placement);
            if (code != kOk)
                ReportError(code, kLogError);
        }
}

namespace
{
// Reads a float at a byte offset in the descriptor's memory. memcpy keeps the read valid whatever
// the alignment or the declared type at that place. The offset is not checked: all four bytes must
// lie inside the descriptor.
f32 ImageFloat(const SPhBodyDescriptor& d, u32 offset)
{
    f32 v;
    std::memcpy(&v, reinterpret_cast<const u8*>(&d) + offset, sizeof(v));
    return v;
}

// The child entry of body i of the asset: its break limits from the descriptor (image offsets 344-356) when flag
// word B bit 22 asks for them and the entry may use them, else unbreakable.
SPhCompoundChild BodyEntry(const SPhBodyDescriptor& d, const SPhItemHandle& item, bool limitsApply)
{
    SPhCompoundChild e;
    e.item = item;
    // Both the descriptor's flag and the caller have to agree. SetupCompounds passes true for the
    // root body, and for the other bodies only when the compound has no root.
    const bool own = limitsApply && (d.params.featureFlags & (1u << 22)) != 0;
    // An infinite limit is one that no finite load reaches, so entries without limits need no
    // special case where loads are compared. The damage threshold below is taken from the
    // descriptor in either case.
    e.level = own ? ImageFloat(d, 344) : kPhInfinity;
    e.strength = own ? ImageFloat(d, 348) : kPhInfinity;
    e.damageLimit = own ? ImageFloat(d, 356) : kPhInfinity;
    e.damageThreshold = ImageFloat(d, 352);
    e.flags = (d.params.featureFlags & (1u << 23)) != 0 ? SPhCompoundChild::kFlagReleaseKinematic : 0u;
    return e;
}

// The counterpart of BodyEntry for a compound inside another. Its own limits count only when the
// parent has no root body, the same rule as for the parent's plain bodies.
SPhCompoundChild CompoundEntry(const SPhCompoundDesc& child, const SPhItemHandle& item, bool parentHasRoot)
{
    SPhCompoundChild e;
    e.item = item;
    const bool own = !parentHasRoot && (child.flags & SPhCompoundDesc::kFlagChildLimits) != 0;
    e.level = own ? child.level : kPhInfinity;
    e.strength = own ? child.strength : kPhInfinity;
    e.damageLimit = own ? child.damageLimit : kPhInfinity;
    e.damageThreshold = child.damageThreshold;
    e.flags = (child.flags & SPhCompoundDesc::kFlagChildKinematic) != 0 ? SPhCompoundChild::kFlagReleaseKinematic : 0u;
    return e;
}

// Written so that NaN gives 0: it fails the first comparison. 1.5 becomes 1 and -0.2 becomes 0.
f32 Clamp01(f32 v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}
} // namespace

// Runs in three passes over the same descriptors. The first gives every compound its handle, so
// the second can put a child into its parent even when the child comes later in the asset. The
// third sets poses and modes once all slots are filled. The zone stays locked throughout.
void CPhysicsResourceInstance::SetupCompounds(CPhZone* z)
{
    const SPhResourceData& data = *Data();
    z->Lock();
    // First pass: the compounds, their slot counts and values, and the root body in its slot. Indexes were checked
    // when the asset was read.
    for (const SPhCompoundDesc& c : data.compounds)
    {
        const u32 slot = z->CreateCompound();
        if (slot == kPhNoIndex)
        {
            compounds.Add(kPhNullHandle);
            continue;
        }
        CPhCompound* compound = z->compounds.At(slot);
        compounds.Add(compound->self);
        const u64 b = c.bodies.Count();
        // The slot of the root body: -1 without one, its place in the body list when it is listed,
        // else the slot just past the list. With bodies {4, 7, 9}, root 7 gets slot 1 and root 12
        // gets slot 3.
        i64 rootSlot = -1;
        if (c.rootBody != kPhDescNone)
        {
            rootSlot = static_cast<i64>(b);
            for (u64 j = 0; j < b; ++j)
                if (c.bodies[j] == c.rootBody)
                    rootSlot = static_cast<i64>(j);
        }
        const bool extraSlot = rootSlot == static_cast<i64>(b);
        // Bodies come first, then an unlisted root, then the child compounds. Three bodies, an
        // unlisted root and two children make six slots. The second pass works out the same layout
        // again, so a change here has to be made there too.
        compound->ResetChildren(b + c.children.Count() + (extraSlot ? 1 : 0));
        compound->tag = c.value;
        compound->material = c.material;
        compound->stiffness = c.stiffness;
        compound->descriptorWord = c.word;
        compound->minLiveFraction = Clamp01(c.minLiveFraction);
        // Moves descriptor bits 6 to 8 into the compound's bits 0 to 2 and leaves its other bits
        // alone: flags 0x140 give 0x5.
        compound->compoundFlags = (compound->compoundFlags & ~0x7u) | ((c.flags >> 6) & 0x7u);
        if (c.parentBody != kPhDescNone)
            compound->parent = bodies[c.parentBody];
        if (rootSlot >= 0)
        {
            compound->SetRootBody(bodies[c.rootBody]);
            compound->SetChild(static_cast<u64>(rootSlot),
                               BodyEntry(data.bodies[c.rootBody], bodies[c.rootBody], true));
        }
    }
    // Second pass: the other bodies, then the child compounds, the welds.
    for (u64 i = 0; i < data.compounds.Count(); ++i)
    {
        const SPhCompoundDesc& c = data.compounds[i];
        CPhCompound* compound = PhGetCompound(compounds[i]);
        // A compound the zone refused is passed over; its null handle keeps the later positions in
        // step with the descriptors.
        if (compound == nullptr)
            continue;
        const bool hasRoot = c.rootBody != kPhDescNone;
        const u64 b = c.bodies.Count();
        // A root body outside the body list holds slot B: the child compounds follow it.
        bool rootInList = false;
        for (u16 h : c.bodies)
            rootInList = rootInList || h == c.rootBody;
        // For three listed bodies and an unlisted root the children start at slot 4; if the root
        // is listed, or there is none, they start at slot 3.
        const u64 firstChildSlot = b + (hasRoot && !rootInList ? 1 : 0);
        for (u64 j = 0; j < b; ++j)
        {
            const u16 h = c.bodies[j];
            // The first pass already filled the root's slot, with its own limits applied. Writing
            // it again here would replace them with infinite ones, since hasRoot is true.
            if (h == c.rootBody)
                continue;
            compound->SetChild(j, BodyEntry(data.bodies[h], bodies[h], !hasRoot));
        }
        for (u64 j = 0; j < c.children.Count(); ++j)
        {
            const u16 k = c.children[j];
            compound->SetChild(firstChildSlot + j, CompoundEntry(data.compounds[k], compounds[k], hasRoot));
        }
        // Welds are set after the bodies and child compounds have their slots, and FinishSetup
        // closes the compound's setup last.
        if ((c.flags & SPhCompoundDesc::kFlagWelds) != 0)
            compound->SetWelds(c.weldMembers, c.welds);
        compound->FinishSetup();
    }
    // Third pass: the first pose, thresholds, fragment mode and the owner's value.
    for (u64 i = 0; i < data.compounds.Count(); ++i)
        if (CPhCompound* compound = PhGetCompound(compounds[i]))
        {
            compound->PreparePose();
            // Connections by distance are only built for a compound without a root body, and a
            // distance of zero or less turns them off.
            if (data.compounds[i].connectDistance > 0.0f && data.compounds[i].rootBody == kPhDescNone)
                compound->BuildConnections(data.compounds[i].connectDistance);
            compound->breakThreshold = Clamp01(data.compounds[i].breakThreshold);
            if ((data.compounds[i].flags & SPhCompoundDesc::kFlagFragmentsKinematic) != 0)
                compound->compoundFlags |= CPhCompound::kFlagFragmentsKinematic;
            compound->userValue = ownerValue;
            // Root compounds take their mode through the tree: kinematic when asked or holding a kinematic body,
            // else fixed or dynamic as the descriptor says.
            if (PhGetCompound(compound->parentCompound) != nullptr)
                continue;
            bool kinematic = (data.compounds[i].flags & SPhCompoundDesc::kFlagKinematicRoot) != 0;
            // The search ends at the first kinematic body and does not start when the descriptor's
            // flag already asks for kinematic mode.
            for (u64 j = 0; !kinematic && j < compound->children.Count(); ++j)
                kinematic = compound->HasKinematicBody(j);
            if (kinematic)
                compound->SetKinematicMode(false);
            else if ((data.compounds[i].flags & SPhCompoundDesc::kFlagFixedRoot) != 0)
                compound->SetFixedMode(false);
            else
                compound->SetDynamicMode(false);
        }
    z->Unlock();
}

// Makes the force fields, ties them to bodies or joints and maps their spheres from the asset's
// space to the zone's. It comes last in Activate because it reads both the body and the skeleton
// lists.
void CPhysicsResourceInstance::SetupForceFields(CPhZone* z)
{
    const SPhResourceData& data = *Data();
    forceFieldCount = data.forceFields.Count();
    // The first skeleton of mode 1 carries joint attachments.
    SPhItemHandle jointSkeleton = kPhNullHandle;
    // The kind is read from the descriptor and the handle from the list at the same position. The
    // search stops at the first match even if that skeleton got no slot; its null handle then
    // leaves haveJoints false, and joint attachments are dropped.
    for (u64 i = 0; i < data.skeletons.Count() && i < skeletons.Count(); ++i)
        if (data.skeletons[i].kind == CPhSkeleton::kKindSkinned)
        {
            jointSkeleton = skeletons[i];
            break;
        }
    const bool haveJoints = PhGetSkeleton(jointSkeleton) != nullptr;
    for (const SPhForceFieldDesc& f : data.forceFields)
    {
        const u32 slot = z->CreateForceField();
        if (slot == kPhNoIndex)
        {
            forceFields.Add(kPhNullHandle);
            continue;
        }
        CPhForceField* field = z->forceFields.At(slot);
        forceFields.Add(field->self);
        field->params.SetDefaults();
        field->params = f.params;
        field->previousCentreA = {f.params.sphereA.x, f.params.sphereA.y, f.params.sphereA.z};
        field->previousCentreB = {f.params.sphereB.x, f.params.sphereB.y, f.params.sphereB.z};
        field->name = f.symbol;
        const u32 pf = f.params.flags;
        // Gathers four scattered parameter bits: 9 goes to bit 0, 10 to bit 3, 4 to bit 4 and 11
        // to bit 5. Parameter flags 0x600, bits 9 and 10, give 0x9.
        field->fieldFlags =
            ((pf >> 9) & 1u) | (((pf >> 10) & 1u) << 3) | (((pf >> 4) & 1u) << 4) | (((pf >> 11) & 1u) << 5);
        // Which passes the field takes part in (the enabled bit follows the instance).
        constexpr u32 kPassFlags =
            CPhForceField::kFlagAdvance | CPhForceField::kFlagContainmentPass | CPhForceField::kFlagSolverPass;
        // The pass bits sit at the same places in both flag words, so they can be copied with one
        // mask. The item's other flags, the enabled bit among them, are kept.
        field->flags = (field->flags & ~kPassFlags) | (field->fieldFlags & kPassFlags);
        // Each local transform takes two rows: the first is the rotation, the second holds the
        // translation in x, y, z and the scale in w. Rows 0 and 1 are for A, rows 2 and 3 for B.
        field->localTransformA.rotation = f.rows[0];
        field->localTransformA.translation = {f.rows[1].x, f.rows[1].y, f.rows[1].z};
        field->localTransformA.scale = f.rows[1].w;
        field->localTransformB.rotation = f.rows[2];
        field->localTransformB.translation = {f.rows[3].x, f.rows[3].y, f.rows[3].z};
        field->localTransformB.scale = f.rows[3].w;
        // Attachments: a body of the instance, or with the joint flags a joint of the first skeleton of mode 1
        // (none without such a skeleton). Body indexes were checked when the asset was read.
        if (f.attachA != kPhDescNone)
        {
            // The same index means a body or a joint, depending on the flag. When both ends are
            // attached to bodies, handle ends up as B's, because that assignment comes later.
            if ((pf & SPhForceFieldParams::kFlagJointA) == 0)
                field->attachA = field->handle = bodies[f.attachA];
            else if (haveJoints)
            {
                field->attachA = jointSkeleton;
                field->jointA = f.attachA;
                field->attachFlags |= CPhForceField::kAttachJointA;
            }
        }
        if (f.attachB != kPhDescNone)
        {
            if ((pf & SPhForceFieldParams::kFlagJointB) == 0)
                field->attachB = field->handle = bodies[f.attachB];
            else if (haveJoints)
            {
                field->attachB = jointSkeleton;
                field->jointB = f.attachB;
                field->attachFlags |= CPhForceField::kAttachJointB;
            }
        }
        for (CVector4* sphere : {&field->params.sphereA, &field->params.sphereB})
        {
            // The centre is mapped like any point and the radius in w only scaled. With no
            // rotation, scale 2 and position (5, 0, 0), a sphere at (1, 0, 0) of radius 0.5 ends
            // at (7, 0, 0) with radius 1. The spheres are changed in place, so this must run once
            // per field.
            const CVector3 c = MapPoint(rotation, scale, position, {sphere->x, sphere->y, sphere->z});
            *sphere = {c.x, c.y, c.z, sphere->w * scale};
        }
        // A field on the skeleton's joints is registered with it once (it hides the field while it is out of
        // view), and the joints carry the mark that keeps their world frames current.
        field->RegisterWithSkeleton();
        field->MarkJoints();
    }
}

// Switches everything the instance lists, including handles appended from outside. Only bodies can
// be exempt: skipStaying has no effect on the other kinds. An exempt body also keeps its owner
// word, as the loop goes on before reaching it.
void CPhysicsResourceInstance::SetItemsEnabled(bool enabled, bool skipStaying, bool update, const u64* ownerWordOrNone)
{
    SetListEnabled(forceFields, enabled);
    SetListEnabled(regionEvents, enabled);
    SetListEnabled(scripts, enabled);
    SetListEnabled(skeletons, enabled);
    SetListEnabled(pins, enabled);
    SetListEnabled(compounds, enabled);
    for (const SPhItemHandle& h : bodies)
    {
        CPhBody* body = PhGetBody(h);
        if (body == nullptr)
            continue;
        if (skipStaying)
        {
            // Feature bit 18 overrules both reasons to stay: a body with it set is switched even
            // when state bit 29 is set or it is a resting kinematic one.
            const bool keepsMoving = (body->params.featureFlags & (1u << 18)) != 0;
            const bool markedStaying = (body->params.stateFlags & (1u << 29)) != 0;
            const SPhKinematicDesc* shape = body->params.kinematicDescriptor;
            // A kinematic body counts as resting when it has no kinematic descriptor or when that
            // descriptor's particle radius is exactly zero.
            const bool restingProxy = body->IsKinematic() && (shape == nullptr || shape->particleRadius == 0.0f);
            if (!keepsMoving && (markedStaying || restingProxy))
                continue;
        }
        body->SetEnabled(enabled, update);
        if (ownerWordOrNone != nullptr)
            body->ownerWord = *ownerWordOrNone;
    }
}

void CPhysicsResourceInstance::Enable(bool skipStaying, bool update)
{
    // A repeated call does nothing, so bodies are not switched again, not even with other
    // arguments.
    if ((flags & kFlagEnabled) != 0)
        return;
    flags |= kFlagEnabled;
    SetItemsEnabled(true, skipStaying, update, nullptr);
}

// Returns 1 when the instance was disabled already and nothing was done, 0 when the items were
// switched.
i32 CPhysicsResourceInstance::Disable(bool skipStaying, bool update)
{
    if ((flags & kFlagEnabled) == 0)
        return 1;
    flags &= ~kFlagEnabled;
    SetItemsEnabled(false, skipStaying, update, nullptr);
    return 0;
}

ErrCode CPhysicsResourceInstance::Deactivate()
{
    // Scripts are torn down first, while the bodies, region events and other items of the instance
    // are still in the zone.
    for (const SPhItemHandle& h : scripts)
        if (CPhScript* script = PhGetScript(h))
            script->Teardown();
    // Without the zone there is nothing to release items from; the lists and counts below are
    // still cleared, so the instance can be activated afresh.
    if (CPhZone* z = PhGetZone(zone))
    {
        z->Lock();
        CAllocatorScope scope(z->allocator);
        // Items that refer to bodies go before the bodies themselves. Force fields and bodies are
        // released only up to the counts taken from the asset, which leaves handles appended after
        // activation to whoever added them.
        ReleaseList(z, forceFields, forceFieldCount, EPhReleaseKind::ForceField);
        ReleaseList(z, regionEvents, regionEvents.Count(), EPhReleaseKind::RegionEvent);
        ReleaseList(z, scripts, scripts.Count(), EPhReleaseKind::Script);
        ReleaseList(z, skeletons, skeletons.Count(), EPhReleaseKind::Skeleton);
        ReleaseList(z, pins, pins.Count(), EPhReleaseKind::Pin);
        ReleaseList(z, compounds, compounds.Count(), EPhReleaseKind::Compound);
        ReleaseList(z, bodies, bodyCount, EPhReleaseKind::Body);
        z->Unlock();
    }
    // The two lists by skeleton kind are cleared without a release of their own, since the main
    // skeleton list held the same handles.
    for (CArray<SPhItemHandle>* list : {&bodies, &regionEvents, &scripts, &skeletons, &skeletonsMode2, &skeletonsMode3,
                                        &pins, &compounds, &forceFields})
        list->Clear();
    names.Clear();
    namesUnsorted = false;
    bodyCount = 0;
    forceFieldCount = 0;
    return CResourceInstance::Deactivate();
}

void CPhysicsResourceInstance::AddBodyHandles(const SPhItemHandle* handles, u64 count)
{
    // The appended handles lie past bodyCount: SetItemsEnabled switches these bodies with the
    // rest, but Deactivate does not release them.
    for (u64 i = 0; i < count; ++i)
        bodies.Add(handles[i]);
}

void CPhysicsResourceInstance::AddForceFieldHandles(const SPhItemHandle* handles, u64 count)
{
    // As with added bodies, these lie past forceFieldCount, so they follow the instance's enabling
    // but are not released with it.
    for (u64 i = 0; i < count; ++i)
        forceFields.Add(handles[i]);
}

void CPhysicsResourceInstance::SortNames()
{
    // The binary search in NameMapFind needs ascending signed keys. Code that puts entries into
    // names out of order has to set namesUnsorted, or lookups may miss entries and insert
    // duplicates.
    if (namesUnsorted && !names.IsEmpty())
        SortRecordsByKey(names.Data(), names.Count(), [](const SNameEntry& e) { return e.key; });
    namesUnsorted = false;
}

// Finds the entry of key or inserts one, and returns its position. With an item, the entry's
// handle is overwritten; with null, a found entry stays as it is and a new one gets a null handle.
// The position holds only until another insertion or sort moves the entries.
u64 CPhysicsResourceInstance::NameMapFind(i64 key, const SPhItemHandle* item)
{
    SortNames();
    u64 lo = 0;
    u64 hi = names.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (names[mid].key == key)
        {
            if (item != nullptr)
                names[mid].item = *item;
            return mid;
        }
        if (names[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Here lo is the first position whose key is greater, so inserting there keeps the order
    // without a new sort. For key 10 in {3, 8, 12} the search ends with lo = 2, giving {3, 8, 10,
    // 12}.
    names.InsertAt(lo, SNameEntry{key, item != nullptr ? *item : kPhNullHandle});
    return lo;
}
} // namespace NZyrEngine
