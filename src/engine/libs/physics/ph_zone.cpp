/*
 * Holds one zone's item pools along with the memory, pair sets, contact index and collision
 * pipelines that serve them. Init sets up the memory and ends in InitCollision, which builds the
 * grids and two pipelines; Release undoes both and marks the slot free. Items are created through
 * CreateIn, which needs a current world for the serial. RemoveItem may queue its request in the
 * world, and the work itself is done by RemoveItemNow. Contacts are also chained in a hash table
 * by slot number. StartFrame advances the stamps and copies the world's step times.
 */
#include "physics/ph_zone.h"

#include "containers/error.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "memory/stack_allocator.h"
#include "physics/ph_narrow_pipeline.h"
#include "physics/ph_world.h"
#include "physics/spatial_hash.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Clears the caller's pointer through the reference, so a second call finds null and does nothing.
template <class T> void DestroyObject(CAllocator* allocator, T*& object)
{
    if (object != nullptr)
        DeleteWith(allocator, object);
    object = nullptr;
}

void DestroyPipeline(CAllocator* allocator, SPhPipeline* pipeline)
{
    // Reverse order of creation: the narrow phase was built from the other two, and the mid phase
    // from the broad phase.
    DestroyObject(allocator, pipeline->narrow);
    DestroyObject(allocator, pipeline->mid);
    DestroyObject(allocator, pipeline->broad);
}

// Forgets the solve's views (and any installed in their place) and deletes the two that the zone made.
void DestroyPipelineViews(CAllocator* allocator, CPhZone* zone)
{
    zone->collisionPipelines[0] = zone->collisionPipelines[1] = nullptr;
    for (IPhCollisionPipeline*& view : zone->ownedPipelines)
        DestroyObject(allocator, view);
}

// Returns false when a phase is missing, but leaves those that were made in the pipeline, where
// DestroyPipeline later finds them.
bool CreatePipeline(CAllocator* allocator, CPhZone* zone, SPhPipeline* pipeline)
{
    pipeline->broad = NewWith<CPhBroadPhase>(allocator, zone);
    pipeline->mid = NewWith<CPhMidPhase>(allocator, zone, pipeline->broad);
    pipeline->narrow = NewWith<CPhNarrowPhase>(allocator, zone, pipeline->broad, pipeline->mid);
    return pipeline->broad != nullptr && pipeline->mid != nullptr && pipeline->narrow != nullptr;
}

ErrCode OutOfZoneMemory(const char* what, u64 bytes)
{
    return ZYR_RAISE(kCodeError, "Physics zone: %llu bytes for %s could not be had",
                     static_cast<unsigned long long>(bytes), what);
}

// The DOP of all space: every overlap test with a finite query passes.
SPhDop18 Everywhere()
{
    SPhDop18 dop;
    for (u32 a = 0; a < SPhDop18::kAxes; ++a)
    {
        dop.min[a] = -kPhInfinity;
        dop.max[a] = kPhInfinity;
    }
    return dop;
}
} // namespace

CPhZone::CPhZone()
{
    InitHeader(kPhKindZone);
    SPhZoneStatistics zero;
    std::memset(&zero, 0, sizeof(zero));
    // One record is added although room is reserved for two. FillStatistics and SetStatistics go
    // by the count, so they reach just index 0 until another record is added.
    statistics.Reserve(2);
    statistics.Add(zero);
}

// Each step returns its error at once and leaves the parts already made in the members, where
// Release finds them. The order matters at the start: the allocator is recorded first, because
// everything after it allocates from it.
ErrCode CPhZone::Init(f32 size, f32 param2, CAllocator* zoneAllocator)
{
    frameCounters[0] = 0;
    frameNumber = 7;
    allocator = zoneAllocator != nullptr ? zoneAllocator : GetCurrentAllocator();
    CAllocatorScope scope(allocator);
    // The allocator's locking stays as its owner set it: other threads may share it, so the zone never turns it
    // off.
    if (stack == nullptr)
    {
        // The block and the object that manages it are two separate allocations, and Release gives
        // both back.
        stackBlock = allocator->Allocate(kStackBytes);
        if (stackBlock == nullptr)
            return OutOfZoneMemory("the zone stack", kStackBytes);
        stack = NewWith<CStackAllocator>(allocator);
        if (stack == nullptr || !stack->Init(stackBlock, allocator, allocator, kStackBytes, kStackName, kStackEntries))
            return OutOfZoneMemory("the zone stack's table", kStackEntries * sizeof(CStackAllocator::SEntry));
    }
    if (deferredList == nullptr)
    {
        deferredList = NewWith<CPhDeferredList>(allocator);
        if (deferredList == nullptr || deferredList->GetQueueCapacity() == 0)
            return OutOfZoneMemory("the deferred list", sizeof(CPhDeferredList));
    }
    if (!smallBlocks.Setup(kSmallBlockBytes, kBlockBytes, allocator))
        return OutOfZoneMemory("the small block pool", kSmallBlockBytes);
    if (!largeBlocks.Setup(kLargeBlockBytes, kBlockBytes, allocator))
        return OutOfZoneMemory("the large block pool", kLargeBlockBytes);
    bodies.SetSlotLimit(kMaxBodies);
    if (!bodies.Reserve(kReservedBodies))
        return OutOfZoneMemory("the body pool", kReservedBodies * sizeof(CPhBody));
    // The bounds copies keep their place as the pool's reserved records do.
    if (!bodyBoundsCopies.Reserve(kReservedBodies))
        return OutOfZoneMemory("the body bounds copies", kReservedBodies * sizeof(SPhDop18));
    if (!exceptionSet.Reset() || !separationSet.Reset())
        return OutOfZoneMemory("the pair sets", 2 * CPhPairSet::kBuckets * sizeof(u16));
    // Clearing first makes a repeated Init end with exactly kContactBuckets entries.
    // FindOrCreateContact and RemoveContact compare the count with that number to tell whether the
    // index exists.
    contactIndex.Clear();
    if (!contactIndex.AppendCopies(&kNoContact, kContactBuckets))
        return OutOfZoneMemory("the contact index", kContactBuckets * sizeof(u16));
    return InitCollision(size, param2);
}

// Builds the collision side afresh and can replace an earlier one, since the old views and
// pipelines are destroyed before new ones are made. It relies on Init having set the allocator.
ErrCode CPhZone::InitCollision(f32 size, f32 param2)
{
    cellSize = size;
    initParam2 = param2;
    boundsMin = {-kPhInfinity, -kPhInfinity, -kPhInfinity};
    boundsMax = {kPhInfinity, kPhInfinity, kPhInfinity};
    for (CVector4& value : unitValues)
        value = {1.0f, 0.0f, 0.0f, 0.0f};
    viewerPosition = {0.0f, 0.0f, 0.0f};
    // Init has already cleared counter 0, so this covers the remaining ones, 1 to 6.
    for (u32 i = 1; i < 7; ++i)
        frameCounters[i] = 0;
    CAllocatorScope scope(allocator);
    grids.Create(size);
    // The views were built from the pipelines, so they go before them.
    DestroyPipelineViews(allocator, this);
    DestroyPipeline(allocator, &pipelineB);
    DestroyPipeline(allocator, &pipelineA);
    // Pipeline B is not attempted when A fails. Whatever was made stays in the members for the
    // next InitCollision or Release to delete.
    bool pipelines = CreatePipeline(allocator, this, &pipelineA) && CreatePipeline(allocator, this, &pipelineB);
    if (pipelines)
    {
        ownedPipelines[0] = NewWith<CPhNarrowPipeline>(allocator, pipelineA);
        ownedPipelines[1] = NewWith<CPhNarrowPipeline>(allocator, pipelineB);
        pipelines = ownedPipelines[0] != nullptr && ownedPipelines[1] != nullptr;
        // The solve's two pointers are set together or stay null together, so one view is never
        // installed without the other.
        if (pipelines)
        {
            collisionPipelines[0] = ownedPipelines[0];
            collisionPipelines[1] = ownedPipelines[1];
        }
    }
    zoneFlags &= ~kZoneFlagStepped;
    // Allocation failures are reported after all the parts have been attempted, the grids ahead of
    // the pipelines. A grid that could not be made shows up as a null entry.
    for (CPhSpatialHash* grid : grids.grids)
    {
        if (grid == nullptr)
            return OutOfZoneMemory("the zone grids", sizeof(CPhSpatialHash));
    }
    if (!pipelines)
        return OutOfZoneMemory("the collision pipelines", 0);
    return kOk;
}

// Tears the zone down in stages: the stack, the pair sets and the deferred list, then the items,
// the pipelines and grids, and last the containers' memory. The zone lock is held throughout.
void CPhZone::Release()
{
    Lock();
    // The allocator is null when Init was never called, and the current one then stands in for it.
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    if (stack != nullptr)
    {
        // The stack object manages the block, so it is released and deleted before the block is
        // freed.
        stack->Release();
        DeleteWith(allocator, stack);
        stack = nullptr;
    }
    if (stackBlock != nullptr)
    {
        allocator->Free(stackBlock);
        stackBlock = nullptr;
    }
    exceptionSet.Release();
    separationSet.Release();
    DestroyObject(allocator != nullptr ? allocator : GetCurrentAllocator(), deferredList);
    // Each pool destroys its items while the pipelines and grids still exist. The pools are
    // emptied later, in ReleaseMemory, after all of them have been through this.
    bodies.DestroyAll();
    compounds.DestroyAll();
    forceFields.DestroyAll();
    scripts.DestroyAll();
    constraintEvents.DestroyAll();
    regionEvents.DestroyAll();
    skeletons.DestroyAll();
    pins.DestroyAll();
    distanceConstraints.DestroyAll();
    shapeConstraints.DestroyAll();
    pressureConstraints.DestroyAll();
    contacts.DestroyAll();
    CAllocator* pipelineAllocator = allocator != nullptr ? allocator : GetCurrentAllocator();
    DestroyPipelineViews(pipelineAllocator, this);
    DestroyPipeline(pipelineAllocator, &pipelineB);
    DestroyPipeline(pipelineAllocator, &pipelineA);
    grids.Destroy();
    ReleaseMemory();
    // From here GetZoneAt answers null for the slot and the world's destructor skips it. The
    // allocator is cleared after the index because the whole teardown above depended on it.
    self.index = kPhNoIndex;
    allocator = nullptr;
    Unlock();
}

void CPhZone::ReleaseMemory()
{
    bodies.Empty();
    compounds.Empty();
    forceFields.Empty();
    scripts.Empty();
    regionEvents.Empty();
    constraintEvents.Empty();
    skeletons.Empty();
    pins.Empty();
    distanceConstraints.Empty();
    shapeConstraints.Empty();
    pressureConstraints.Empty();
    contacts.Empty();
    contactIndex.Free();
    contactCache.Reset();
    statistics.Free();
    medium = SPhMediumParams();
    // Word 1 is the stamp that contacts compare with their own. Setting it back cannot confuse an
    // old contact, because the contact pool has been emptied above.
    stampWords[0] = 1;
    stampWords[1] = 0;
    stampWords[2] = 1;
    stampWords[3] = 0;
    trackedBody = kPhNullHandle;
    // An empty category list has no index at either end.
    for (u32 k = 0; k < CPhBody::kCategoryCount; ++k)
        categoryHeads[k] = categoryTails[k] = kPhNoIndex;
    for (CArray<u32>& list : wakeLists)
        list.Free();
    bodyBoundsCopies.Free();
    activeBodies.Free();
    namedBodies.Free();
    fusedPlaces.Free();
    namedMarks.Free();
    fusedSpanActive = fusedSpanPending = false;
    earlyBodies.Free();
    softBodies.Free();
    sphereEffects.Free();
    fieldPasses.Free();
    fieldHulls.Free();
    fieldPassBodies.Free();
    touchedCompounds.Free();
    blasts.Free();
    // The per-body claims outlive the frame (sized to the body pool); a freed zone slot is never destructed.
    bodyClaims.Free();
    collisionMoved.Free();
    bodyMotionMarks.Free();
    bodyMotionCopy.Free();
    bodyMotionCount = 0;
    bodyMotionCurrent = false;
    ReleaseCollisionSet();
    clusterBits = 0;
    perStepSet.Release();
    smallBlocks.Release();
    largeBlocks.Release();
}

// Takes a record from a pool and returns its slot, or kPhNoIndex when no world is current or the
// pool has no room. Callers get a slot and not a pointer because records can move when a pool
// grows. The serial is used up even if the allocation fails.
template <class T> u32 CPhZone::CreateIn(CPhItemPool<T>* pool)
{
    CPhWorld* world = GetCurrentPhWorld();
    if (world == nullptr)
        return kPhNoIndex;
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    T* record = pool->Allocate(self.index, world->NextSerial());
    return record != nullptr ? record->self.index : kPhNoIndex;
}

u32 CPhZone::CreateBody()
{
    const u32 index = CreateIn(&bodies);
    if (index == kPhNoIndex)
        return index;
    // A reused slot's copy is reset too; a copy that cannot grow leaves the slot outside the copies (never rejected).
    const SPhDop18 everywhere = Everywhere();
    // The copies are indexed by body slot, so they are extended up to this one. With 100 copies
    // and a body in slot 102, 102 + 1 - 100 = 3 entries are appended, for slots 100 to 102.
    if (index < bodyBoundsCopies.Count())
        bodyBoundsCopies[index] = everywhere;
    else
        bodyBoundsCopies.AppendCopies(&everywhere, static_cast<u64>(index) + 1 - bodyBoundsCopies.Count());
    // A new body starts disabled and stays so until other code sets the flag.
    bodies.At(index)->SetEnabledFlag(false);
    return index;
}

// Refreshes the copy that overlap tests read in place of the body. A clustered body gets the
// bounds of all space, so its own bounds never reject it. A slot beyond the copies is skipped,
// which leaves it unrejected as well.
void CPhZone::CopyBodyBounds(const CPhBody& body)
{
    const u32 index = body.self.index;
    if (index >= bodyBoundsCopies.Count())
        return;
    bodyBoundsCopies[index] = body.IsClustered() ? Everywhere() : body.bounds;
}

u32 CPhZone::CreateCompound()
{
    return CreateIn(&compounds);
}
u32 CPhZone::CreateForceField()
{
    return CreateIn(&forceFields);
}
u32 CPhZone::CreateScript()
{
    return CreateIn(&scripts);
}
u32 CPhZone::CreateRegionEvent()
{
    // The region grid names a region by its slot as a 16-bit id: the pool stops below 0xFFFF.
    regionEvents.SetSlotLimit(kMaxRegionEvents);
    return CreateIn(&regionEvents);
}
u32 CPhZone::CreateConstraintEvent()
{
    return CreateIn(&constraintEvents);
}
u32 CPhZone::CreateSkeleton()
{
    return CreateIn(&skeletons);
}
u32 CPhZone::CreatePinConstraint()
{
    return CreateIn(&pins);
}
u32 CPhZone::CreateDistanceConstraints()
{
    return CreateIn(&distanceConstraints);
}
u32 CPhZone::CreateShapeConstraints()
{
    return CreateIn(&shapeConstraints);
}
u32 CPhZone::CreatePressureConstraints()
{
    return CreateIn(&pressureConstraints);
}

// On the thread that is delivering events the removal is queued and the item stays alive until the
// delivery is over. On other calls, or with no current world, it is removed before this returns.
void CPhZone::RemoveItem(EPhItemKind kind, u32 index)
{
    CPhWorld* world = GetCurrentPhWorld();
    if (world != nullptr && world->DeferRemoval(self.index, kind, index))
        return;
    RemoveItemNow(kind, index);
}

// Removes an item at once. For bodies and compounds the owning compound is flagged before the slot
// is freed, because the handle that names it is read from the record being removed.
void CPhZone::RemoveItemNow(EPhItemKind kind, u32 index)
{
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    switch (kind)
    {
    case EPhItemKind::Body:
        if (index < bodies.GetUsedCount())
        {
            // A simulated body leaving its compound marks the compound's membership changed.
            const CPhBody* body = bodies.At(index);
            // Free slots and inactive bodies leave the compound's flag as it was.
            if (body->self.index != kPhNoIndex && body->IsActive())
            {
                if (CPhCompound* compound = compounds.Resolve(body->compound))
                    compound->compoundFlags |= CPhCompound::kFlagMembershipChanged;
            }
        }
        bodies.Free(index);
        break;
    case EPhItemKind::Compound:
        if (index < compounds.GetUsedCount())
        {
            const CPhCompound* compound = compounds.At(index);
            // Unlike a body, a nested compound flags its parent whether or not it is active.
            if (compound->self.index != kPhNoIndex)
            {
                if (CPhCompound* parentCompound = compounds.Resolve(compound->parentCompound))
                    parentCompound->compoundFlags |= CPhCompound::kFlagMembershipChanged;
            }
        }
        compounds.Free(index);
        break;
    case EPhItemKind::ForceField:
        forceFields.Free(index);
        break;
    case EPhItemKind::Script:
        scripts.Free(index);
        break;
    case EPhItemKind::RegionEvent:
        regionEvents.Free(index);
        break;
    case EPhItemKind::ConstraintEvent:
        constraintEvents.Free(index);
        break;
    case EPhItemKind::Skeleton:
        skeletons.Free(index);
        break;
    case EPhItemKind::Pin:
        pins.Free(index);
        break;
    case EPhItemKind::DistanceConstraints:
        distanceConstraints.Free(index);
        break;
    case EPhItemKind::ShapeConstraints:
        shapeConstraints.Free(index);
        break;
    case EPhItemKind::PressureConstraints:
        pressureConstraints.Free(index);
        break;
    case EPhItemKind::Contact:
        // A contact must be unlinked from its hash chain first, so it does not go straight to the
        // pool's Free.
        RemoveContact(index);
        break;
    }
}

namespace
{
// Slots below the used count may be free, so the record returned is not necessarily a live item;
// GetSlotSerial checks that itself.
template <class T> const CPhItem* SlotOf(const CPhItemPool<T>& pool, u32 index)
{
    return index < pool.GetUsedCount() ? pool.At(index) : nullptr;
}
} // namespace

const CPhItem* CPhZone::GetSlot(EPhItemKind kind, u32 index) const
{
    switch (kind)
    {
    case EPhItemKind::Body:
        return SlotOf(bodies, index);
    case EPhItemKind::Compound:
        return SlotOf(compounds, index);
    case EPhItemKind::ForceField:
        return SlotOf(forceFields, index);
    case EPhItemKind::Script:
        return SlotOf(scripts, index);
    case EPhItemKind::RegionEvent:
        return SlotOf(regionEvents, index);
    case EPhItemKind::ConstraintEvent:
        return SlotOf(constraintEvents, index);
    case EPhItemKind::Skeleton:
        return SlotOf(skeletons, index);
    case EPhItemKind::Pin:
        return SlotOf(pins, index);
    case EPhItemKind::DistanceConstraints:
        return SlotOf(distanceConstraints, index);
    case EPhItemKind::ShapeConstraints:
        return SlotOf(shapeConstraints, index);
    case EPhItemKind::PressureConstraints:
        return SlotOf(pressureConstraints, index);
    case EPhItemKind::Contact:
        return SlotOf(contacts, index);
    }
    return nullptr;
}

// Returns 0 for a free slot or one out of range. Serials start at 1, so 0 does not match a newly
// made item, and ApplyPendingRemovals skips it.
u32 CPhZone::GetSlotSerial(EPhItemKind kind, u32 index) const
{
    const CPhItem* item = GetSlot(kind, index);
    return item != nullptr && item->self.index != kPhNoIndex ? item->self.serial : 0;
}

// Rotates the low 16 bits of indexB left by 7 and mixes in indexA. For 5 and 600 the parts are 1,
// 76,800 and 5, which combine to 76,804, and the mask leaves 11,268. Swapping the arguments
// generally gives another bucket, so callers pass the lower index first.
u32 CPhZone::ContactBucket(u32 indexA, u32 indexB)
{
    return (((indexB >> 9) & 0x7F) ^ (indexB << 7) ^ indexA) & 0xFFFF;
}

// Returns the slot of the pair's contact, making one when the chain has none, or kPhNoIndex when
// the index has not been set up or no slot can be had. Finding a contact also enables it and
// updates its state bits for the current stamp.
u32 CPhZone::FindOrCreateContact(const SPhItemHandle& first, const SPhItemHandle& second)
{
    if (contactIndex.Count() != kContactBuckets)
        return kPhNoIndex;
    // Ordering by index makes (9, 4) and (4, 9) share one bucket and one record. RemoveContact
    // relies on this order when it hashes the stored bodies again.
    const bool swap = second.index < first.index;
    const SPhItemHandle& a = swap ? second : first;
    const SPhItemHandle& b = swap ? first : second;
    auto same = [](const SPhItemHandle& x, const SPhItemHandle& y)
    { return x.kind == y.kind && x.index == y.index && x.zone == y.zone && x.serial == y.serial; };
    // The serials are part of the comparison, so a contact left from a body that used to hold the
    // slot does not match its successor.
    const u32 bucket = ContactBucket(a.index, b.index);
    const u32 stamp = stampWords[1];
    for (u16 i = contactIndex[bucket]; i != kNoContact; i = contacts.At(i)->bucketNext)
    {
        CPhContact* contact = contacts.At(i);
        if (!same(contact->bodyA, a) || !same(contact->bodyB, b))
            continue;
        // A repeated find under the same stamp just drops the first-find bit; the was-disabled bit
        // keeps what the first find recorded.
        if (contact->touchStamp == stamp)
            contact->state &= ~CPhContact::kStateFirstFind;
        else
        {
            contact->touchStamp = stamp;
            // The old enabled flag is read into the state before the contact is enabled below. In
            // the other order the was-disabled bit could not be set.
            contact->state = static_cast<u16>((contact->state & ~CPhContact::kStateWasDisabled) |
                                              (contact->IsEnabled() ? 0 : CPhContact::kStateWasDisabled) |
                                              CPhContact::kStateFirstFind);
            contact->SetEnabledFlag(true);
        }
        return i;
    }
    // Contact indexes are the index's 16-bit links: the pool stops below the end marker.
    contacts.SetSlotLimit(kNoContact);
    const u32 index = CreateIn(&contacts);
    if (index == kPhNoIndex)
        return kPhNoIndex;
    // Looked up after the creation, since growing the pool may have moved the records.
    CPhContact* contact = contacts.At(index);
    contact->bodyA = a;
    contact->bodyB = b;
    contact->touchStamp = stamp;
    // A new contact began touching at this find.
    contact->state = CPhContact::kStateWasDisabled | CPhContact::kStateFirstFind;
    contact->SetEnabledFlag(true);
    contact->cooldownUs = 0;
    // The new contact becomes the head of its chain. It must take over the old head before the
    // bucket is overwritten, or the rest of the chain would be lost.
    contact->bucketNext = contactIndex[bucket];
    contactIndex[bucket] = static_cast<u16>(index);
    return index;
}

// Unlinks the contact from its chain and then frees it. The order is needed because the chain runs
// through the record's own bucketNext. A slot out of range, a free slot or a contact already being
// destroyed is ignored.
void CPhZone::RemoveContact(u32 index)
{
    if (index >= contacts.GetUsedCount())
        return;
    CPhContact* contact = contacts.At(index);
    if (contact->self.index == kPhNoIndex || (contact->flags & kFlagDestroying) != 0)
        return;
    if (contactIndex.Count() == kContactBuckets)
    {
        // Walks by the address of each link, starting with the bucket itself, so removing the head
        // and removing a later contact are the same assignment.
        u16* link = &contactIndex[ContactBucket(contact->bodyA.index, contact->bodyB.index)];
        while (*link != kNoContact && *link != index)
            link = &contacts.At(*link)->bucketNext;
        if (*link == index)
            *link = contact->bucketNext;
    }
    contacts.Free(index);
}

CVector3 CPhZone::GetWorldOrigin() const
{
    // The world's offset vector is its gravity, not a position: a zone sits at its own origin.
    return origin;
}

ErrCode CPhZone::NoGrids()
{
    return ZYR_RAISE(kCodeError, "Physics zone: a query before the zone's grids were made");
}

// Undoes the zone's rotation and then its scale; the translation takes no part. Without rotation,
// an origin of (4, 6, 8) and a scale of 2 on each axis give (2, 3, 4). No scale component may be
// zero.
CVector3 CPhZone::OriginToZoneSpace() const
{
    const CVector3 world = GetWorldOrigin();
    CVector3 local;
    QuatRotateVector(&local, world, QuatConjugate(transform.transform.rotation));
    const CVector3& scale = transform.transform.scale;
    return {local.x / scale.x, local.y / scale.y, local.z / scale.z};
}

// Adds a body to a list at most once per frame, and only while the zone is solving. The stamp is
// shared by all lists, so a body collected into one is refused by another until frameNumber
// changes.
bool CPhZone::CollectBodyOnce(CPhBody* body, CArray<u32>* list)
{
    if ((zoneFlags & kZoneFlagSolving) == 0 || body->listStamp == frameNumber)
        return false;
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    if (list->Add(body->self.index) == nullptr)
        return false;
    // Stamped after the add has succeeded, so a body that found no room can be tried again in the
    // same frame.
    body->listStamp = frameNumber;
    body->listPosition = static_cast<u32>(list->Count() - 1);
    return true;
}

// Appends the active, constrained skeletons that are not held out, without clearing the list
// first. The entries point into the pool, so they should not be kept across the creation of a
// skeleton, which can move the records.
void CPhZone::CollectSkeletons(CArray<CPhSkeleton*>* list)
{
    const u32 used = skeletons.GetUsedCount();
    if (used == 0)
        return;
    list->Reserve(used);
    for (u32 i = 0; i < used; ++i)
    {
        CPhSkeleton* skeleton = skeletons.At(i);
        if (skeleton->IsActive() && (skeleton->skeletonFlags & CPhSkeleton::kFlagConstrained) != 0 &&
            (skeleton->skeletonFlags & CPhSkeleton::kFlagHeldOut) == 0)
            list->Add(skeleton);
    }
}

void CPhZone::FillStatistics(u64 first, const SPhZoneStatistics& source, u64 count)
{
    // The range is cut off at the records that exist: filling 4 from index 0 with one record
    // present writes just that one, and a first index past the end writes nothing.
    const u64 end = first + count < statistics.Count() ? first + count : statistics.Count();
    for (u64 i = first; i < end; ++i)
        statistics[i] = source;
}

void CPhZone::SetStatistics(u64 index, const SPhZoneStatistics& source)
{
    if (index < statistics.Count())
        statistics[index] = source;
}

void CPhZone::StartFrame()
{
    // Moving the number on makes each body's listStamp from the last frame out of date, so
    // CollectBodyOnce needs no pass over the bodies to reset them.
    ++frameNumber;
    // After its maximum the stamp goes back to 1, which keeps 0 out of the cycle.
    stepStamp = stepStamp >= kStepStampMax ? 1 : stepStamp + 1;
    // The frame's block pool starts empty in 4,096-byte pages; lists bound to it before are stale from here.
    largeBlocks.Recut(kBlockBytes);
    const CPhWorld* world = GetCurrentPhWorld();
    // With no current world the stamps have already advanced, but the times keep the values of the
    // previous frame.
    if (world == nullptr)
        return;
    // StepZone stored these values for the zone it is stepping, and the next zone overwrites them,
    // so the zone takes its own copy.
    stepUs = world->GetStepUs();
    requestUs = world->GetRequestUs();
    dt = world->GetDt();
    requestDt = world->GetRequestDt();
    // The time block: the step, the frame's elapsed (requested) time, their rates and ratios.
    stepRate = dt > 0.0f ? 1.0f / dt : 0.0f;
    elapsedSeconds = requestDt;
    elapsedRate = requestDt > 0.0f ? 1.0f / requestDt : 0.0f;
    // The two ratios compare the simulated step with the requested time. A step of 0.016 for a
    // request of 0.004 gives an elapsedRatio of 0.25 and a stepRatio of 4. The limits keep the
    // first at 1 or below and the second at 1 or above, and a zero time gives a ratio of 1 and a
    // rate of 0.
    elapsedRatio = dt > 0.0f ? std::fmin(requestDt / dt, 1.0f) : 1.0f;
    stepRatio = requestDt > 0.0f ? std::fmax(dt / requestDt, 1.0f) : 1.0f;
    elapsedMicroseconds = requestUs;
    // Each frame starts out as a single substep.
    subStepCount = 1;
    subStepIndex = 0;
    medium.Advance();
}
} // namespace NZyrEngine
