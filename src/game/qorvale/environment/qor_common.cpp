// The environment part shared by the match client and server: construction, deferred events, charge collisions.
#include "game/qorvale/environment/qor_common.h"

#include "containers/error.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <cfloat>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The position that marks a contact sphere's centre as not set yet.
constexpr CVector3 kUnsetCentre = {FLT_MIN, FLT_MIN, FLT_MIN};
} // namespace

// FLT_MIN is the smallest positive normal float, not the most negative one, so the marker sits
// next to the origin yet differs from an exact zero vector.
SQorContactSphere::SQorContactSphere() : previousCentre(kUnsetCentre), centre(kUnsetCentre) {}

// Zeroes the whole state, then writes the fields whose initial value is set separately. Those are
// addressed by byte offset and written with memcpy, since an offset such as 140 is not a multiple
// of 8.
void SQorPlayerState::Reset()
{
    std::memset(words, 0, sizeof(words));
    words[0] |= 1u << 24;
    const u64 empty = CSymbol64().Value();
    std::memcpy(reinterpret_cast<u8*>(words) + 8, &empty, 8);
    const i32 top = 63;
    for (u32 offset : {36u, 40u, 104u})
        std::memcpy(reinterpret_cast<u8*>(words) + offset, &top, 4);
    const u64 none = ~0ull;
    std::memcpy(reinterpret_cast<u8*>(words) + 140, &none, 8);
}

CQorCommon::CQorCommon(CQorvale* engineObject, int ownNode, u64 stepMicros, CSymbol64 environmentName, u32 mask,
                       SQorEnvironment* parentEnvironment)
    : SQorEnvironment(engineObject, ownNode, environmentName, mask, parentEnvironment), physicsStepMicros(stepMicros),
      deferredFiber(this)
{
    chargeCollisions.Reserve(kChargeCollisionRoom);
    npcSpheres.Reserve(kNpcSphereRoom);
    platformKeys.Reserve(kPlatformKeyRoom);
    // OutermostDeferredEventQueue relies on this flag to know that a parent can be cast to
    // CQorCommon.
    flags |= kQorEnvCommon;
    RegisterConfigNames();
    if (CPhZone* zone = GetZone())
    {
        zone->fixedStepUs = physicsStepMicros;
        // The detail bits are cleared before the simple one is set, so the zone's unrelated flags
        // are kept.
        zone->zoneFlags = (zone->zoneFlags & ~kQorZoneDistanceDetail) | kQorZoneSimpleDetail;
        zone->requestFlags = (zone->requestFlags & ~kQorZoneRequestCleared) | kQorZoneRequestSet;
    }
    // A fiber that fails to start is logged and construction still completes.
    if (ErrCode started = deferredFiber.Create(); started != kOk)
        ReportError(started, kLogError);
}

CQorCommon::~CQorCommon()
{
    // The fiber was constructed with a pointer to this environment, so it is finished before the
    // configs and members go away.
    deferredFiber.Finish();
    DropPlayerConfigs();
}

void CQorCommon::Reset()
{
    ResetForReload();
    entities.Clear();
    symbolNames.Clear();
    DropPlayerConfigs();
    chargeCollisions.Clear();
    carries.Clear();
    collisionExceptions.Clear();
    // Registered again as in the constructor, after the name and config tables have been emptied.
    RegisterConfigNames();
}

SQorAttachPair* CQorCommon::AddAttachPair()
{
    const SQorAttachPair fresh;
    return attachPairs.Add(fresh);
}

// A record that is over does not count, so a carry resumes once the collision ends even if its
// record is still listed.
int CQorCommon::IsInChargeCollision(u64 id)
{
    for (u64 i = 0; i < chargeCollisions.Count(); ++i)
    {
        const SQorChargeCollision& record = chargeCollisions[i];
        if (record.startTime != SQorChargeCollision::kOver && (record.idA == id || record.idB == id))
            return 1;
    }
    return 0;
}

// Climbs while the direct parent is a common environment and stops at the first that is not, even
// if a common one lies above it. Nested environments thereby share one queue. The cast holds
// because the loop only lands on this object or on a flagged parent.
SQorDeferredEventQueue* CQorCommon::OutermostDeferredEventQueue()
{
    SQorEnvironment* environment = this;
    while (environment->parent != nullptr && (environment->parent->flags & kQorEnvCommon) != 0)
        environment = environment->parent;
    return &static_cast<CQorCommon*>(environment)->deferredEvents;
}

// Appends one variable-length record: size at byte 0, runner at 8, arguments at 16, target at 48,
// callback at 56 and payload from 72. Arguments and payload are copied, so the caller's buffers
// need not outlive the call. Returns false when no room could be obtained.
bool CQorCommon::AppendDeferredEvent(SQorDeferredEventQueue* queue, void* target, const SQorBoundCallback& callback,
                                     const u8 (&arguments)[32], const void* payload, u64 length)
{
    const u64 size = SQorDeferredEventQueue::kHeaderBytes + length;
    // Bytes of records already taken are reclaimed before the buffer would grow (a record being run was copied
    // out; its drain steps past it from the new start).
    if (queue->readOffset != 0 && queue->bytes.Count() + size > queue->bytes.Capacity())
    {
        // With capacity 1000, 900 bytes held, 300 already read and a new record of 150, 1050 would
        // not fit; dropping the 300 leaves 600 + 150 = 750.
        queue->bytes.RemoveAt(0, queue->readOffset);
        queue->readOffset = 0;
    }
    u8* record = queue->bytes.AppendUnwritten(size);
    if (record == nullptr)
        return false;
    using Runner = u64 (*)(const u8*);
    const Runner runner = &PerformDeferredEvent;
    // Fields are copied bytewise because sizes are not rounded up, so a payload of odd length
    // leaves the next record unaligned.
    std::memcpy(record, &size, 8);
    std::memcpy(record + 8, &runner, 8);
    std::memcpy(record + 16, arguments, 32);
    std::memcpy(record + 48, &target, 8);
    std::memcpy(record + 56, &callback, 16);
    // A length without a payload pointer reserves zeroed bytes, as the appended storage starts out
    // unwritten.
    if (length > 0 && payload != nullptr)
        std::memcpy(record + 72, payload, length);
    else if (length > 0)
        std::memset(record + 72, 0, length);
    return true;
}

bool CQorCommon::HasDeferredEvents()
{
    const SQorDeferredEventQueue* queue = GetDeferredEventQueue();
    // The draining flag matters because the record being run may already have been taken, leaving
    // nothing pending while work is still under way.
    return queue->Pending() != 0 || (queue->flags & SQorDeferredEventQueue::kFlagDraining) != 0;
}

SQorChargeCollision* CQorCommon::AddChargeCollision()
{
    SQorChargeCollision* record = chargeCollisions.Add(nullptr);
    if (record != nullptr)
    {
        std::memset(static_cast<void*>(record), 0, sizeof(*record));
        record->startTime = -1;
    }
    return record;
}

// Looks up by player slot, then the ball, then NPC id. Null means that the entity has no contact
// sphere, and CreateChargeCollision then refuses it.
const SQorContactSphere* CQorCommon::SphereOf(SQorEntity* entity)
{
    if (entity->playerSlot < 8)
        return &playerSpheres[entity->playerSlot];
    if (entity == GetEntityA())
        return &ballSphere;
    for (u64 i = 0; i < npcSpheres.Count(); ++i)
        if (npcSpheres[i].id == entity->id)
            return &npcSpheres[i].sphere;
    return nullptr;
}

// Starts a record for two entities touching at fraction t between their previous and current
// spheres. Every lookup is checked before the record is added, so a refusal leaves no partly
// filled entry. Strengths and start time stay as AddChargeCollision set them.
SQorChargeCollision* CQorCommon::CreateChargeCollision(u64 idA, u64 idB, f32 t)
{
    for (u64 i = 0; i < chargeCollisions.Count(); ++i)
    {
        const SQorChargeCollision& record = chargeCollisions[i];
        // Finished records block the pair too, in either id order, until they are removed from the
        // list.
        if ((record.idA == idA && record.idB == idB) || (record.idA == idB && record.idB == idA))
            return nullptr;
    }
    SQorEntity* a = FindEntity(idA);
    SQorEntity* b = FindEntity(idB);
    if (a == nullptr || b == nullptr)
        return nullptr;
    const SPhItemHandle bodyA = a->GetRootBodyHandle();
    const SPhItemHandle bodyB = b->GetRootBodyHandle();
    if (PhGetBody(bodyA) == nullptr || PhGetBody(bodyB) == nullptr)
        return nullptr;
    const SQorContactSphere* sa = SphereOf(a);
    const SQorContactSphere* sb = SphereOf(b);
    if (sa == nullptr || sb == nullptr)
        return nullptr;
    // Previous centre 0 and current centre 4 at t = 0.25 give 1; the radii are blended the same
    // way.
    const CVector3 ca = sa->previousCentre * (1.0f - t) + sa->centre * t;
    const CVector3 cb = sb->previousCentre * (1.0f - t) + sb->centre * t;
    const f32 ra = sa->previousRadius * (1.0f - t) + sa->radius * t;
    const f32 rb = sb->previousRadius * (1.0f - t) + sb->radius * t;
    const CVector3 d = ca - cb;
    const f32 distance = Length(d);
    // Points from b to a. Nearly coincident centres take the x axis, which avoids dividing by a
    // distance close to zero.
    const CVector3 direction = distance >= kEps23 ? d * (1.0f / distance) : CVector3{1.0f, 0.0f, 0.0f};
    SQorChargeCollision* record = AddChargeCollision();
    if (record == nullptr)
        return nullptr;
    record->idA = idA;
    record->idB = idB;
    record->centreA = ca;
    record->centreB = cb;
    record->bodyA = bodyA;
    record->bodyB = bodyB;
    // Halfway between the facing surface points: centres at 4 and 0 with radii 1 and 2 give
    // surfaces at 3 and 2, so 2.5.
    record->midpoint = (ca - direction * ra + cb + direction * rb) * 0.5f;
    record->direction = direction;
    return record;
}

// The base job runs first, and custom and play each gate their own hooks. Collectable spheres are
// placed in every case and last, after the carry and collision hooks have run.
void CQorCommon::RunCustomShapeStage(bool custom, bool play)
{
    SQorEnvironment::RunCustomShapeJob(nullptr);
    const SQorEntityHooks& hooks = GetEntityHooks();
    if (custom)
        hooks.runContactSpheres(this);
    if (play)
    {
        hooks.autotargetTribProjectiles(this);
        hooks.applyCarrySeparation(this);
        // The count is read again on each pass, so the loop follows a list that changes length
        // while a hook runs.
        for (u64 i = 0; i < chargeCollisions.Count(); ++i)
            hooks.applyChargeCollision(this, i);
        hooks.updateAttachPairs(this);
    }
    hooks.placeCollectableSpheres(this, GetEntityA());
    for (u64 slot = 0; slot < 8; ++slot)
        hooks.placeCollectableSpheres(this, GetActivePlayerEntity(slot));
}

// Returns a signed value because slot 0 is valid; -1 means that the id belongs to no player, which
// ApplyCarry takes as carrying an object.
i64 CQorCommon::FindPlayerSlotOfEntity(u64 id)
{
    for (u64 slot = 0; slot < 8; ++slot)
    {
        const SQorEntity* entity = GetPlayerEntity(slot);
        if (entity != nullptr && entity->id == id)
            return static_cast<i64>(slot);
    }
    return -1;
}
} // namespace NZyrEngine
