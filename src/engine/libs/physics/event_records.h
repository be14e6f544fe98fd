#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "memory/object_new.h"
#include "numerics/vector.h"
#include "physics/event_db.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
class CPhWorld;

// The records of the events that the physics world raises. Each record type
// has at most one database per world, kept in the world's registry under the
// symbol of the type's name. Raising an event of a type without a database
// does nothing. Handles in records are copied byte for byte.

// Contact reported for one of the contact's bodies (side 0 the first, 1 the second).
struct SPhCollisionEventRecord
{
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("SPhCollisionEventRecord");
    SPhItemHandle contact = kPhNullHandle;
    u32 side = 0;
    // Raises kind 0 "contact" or 1 "collision", recorded; nothing when the contact or the reporting body does not
    // resolve.
    void Raise(u32 kind) const;
};

// A pair that separated, failed to collide or needed an emergency correction.
struct SPhSeparatedEventRecord
{
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("SPhSeparatedEventRecord");
    SPhItemHandle self = kPhNullHandle;
    SPhItemHandle other = kPhNullHandle;
    // Raises kind 0 "separated", 1 "collisionfailure" or 2 "emergency1", recorded; the path is made from the
    // handle's fields without resolving them.
    void Raise(u32 kind) const;
};

// Damage, release and break-up of a compound.
struct SPhCompoundEventRecord
{
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("SPhCompoundEventRecord");
    SPhItemHandle compound = kPhNullHandle;
    SPhItemHandle part = kPhNullHandle;
    SPhItemHandle other = kPhNullHandle;
    f32 damageDelta = 0.0f;
    f32 damage = 0.0f;
    f32 damageLimit = 0.0f;
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 vector = {0.0f, 0.0f, 0.0f};
    u32 reserved = 0;
};

// An item entering (kind 0) or leaving (kind 1) a region.
struct SPhRegionEventRecord
{
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("SPhRegionEventRecord");
    SPhItemHandle region = kPhNullHandle;
    SPhItemHandle item = kPhNullHandle;
    u32 kind = 0;
    // Writes kind and raises "enter" (0) or "exit" (1) in the given mode; nothing when the region does not resolve.
    void Raise(u32 eventKind, u32 mode);
};

// The solver hook through which the game runs its own constraint work.
struct SPhCustomConstraintEventRecord
{
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("SPhCustomConstraintEventRecord");
    f32 value = 0.0f;
    u32 reserved = 0;
};

// The hook of the game's external solver.
struct SPhExternalSolverEventRecord
{
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("SPhExternalSolverEventRecord");
    u64 reserved = 0;
};

// Kind names: collision 0-1, separated 0-2, compound 0-4 read consecutive slices of one table.
inline constexpr const char* kPhEventKindNames[10] = {"contact",          "collision",  "separated", "collisionfailure",
                                                      "emergency1",       "strain",     "detached",  "fractured",
                                                      "connectionbroken", "alldetached"};
inline constexpr const char* kPhRegionKindNames[2] = {"enter", "exit"};
inline constexpr const char* kPhSolverHookNames[3] = {"presol", "preext", "precol"};

// Compound events. Kind 0 "strain", 1 "detached", 2 "fractured" (part = the new fragment compound), recorded;
// nothing when the compound or the part does not resolve.
void RaiseCompoundEvent(u32 kind, const SPhItemHandle& compound, const SPhItemHandle& part, f32 damageDelta, f32 damage,
                        f32 damageLimit);
// Kind 3 "connectionbroken" between parts a and b, at point (the midpoint of their support points), recorded.
void RaiseCompoundConnectionBroken(const SPhItemHandle& compound, const SPhItemHandle& a, const SPhItemHandle& b,
                                   const CVector3& point);
// Kind 4 "alldetached", delivered at once: point = the mass-weighted centre, vector = the stored last vector.
void RaiseCompoundAllDetached(const SPhItemHandle& compound, const CVector3& centre, const CVector3& lastVector);
// "solver|custom|<hook>|<zone>" with the hook 0 "presol", 1 "preext", 2 "precol", delivered at once.
void RaiseCustomConstraintEvent(SPhCustomConstraintEventRecord* record, u32 hook, u32 zoneIndex, f32 value);
// The subscriptions a raise of solver hook hook of zone zoneIndex reaches (0 for a hook above 2).
u64 CountCustomConstraintSubscribers(u32 hook, u32 zoneIndex);
// "solver|external|<zone>", delivered at once.
void RaiseExternalSolverEvent(SPhExternalSolverEventRecord* record, u32 zoneIndex);

// Posts payload along path in the current world's database of recordType. Recorded raises take the registry
// lock shared; immediate ones find the database under it and deliver after releasing it. A raise on the thread
// that is flushing the databases (which holds the lock) is recorded for the next flush.
void PostPhysicsEvent(CSymbol64 recordType, const char* path, const void* payload, u32 mode);

// The database of a record type in world, made when missing (with the default allocator current) and entered in
// the registry with its release and flush callbacks. Null, with an error raised into *error when given, on the
// flushing thread (which already holds the registry lock) or when memory is short.
using PhMakeEventDatabaseFn = CEventDBT_* (*)(CAllocator* allocator);
CEventDBT_* GetOrCreateEventDatabase(CPhWorld* world, CSymbol64 recordType, PhMakeEventDatabaseFn make, ErrCode* error);
template <class TRecord> CEventDBT_* GetOrCreateEventDatabase(CPhWorld* world, ErrCode* error = nullptr)
{
    return GetOrCreateEventDatabase(
        world, TRecord::kTypeSymbol,
        [](CAllocator* allocator) -> CEventDBT_* { return NewWith<CEventDBT<TRecord>>(allocator); }, error);
}
// Subscribes callable to key of the database of recordType under the registry lock; the subscriber's index in
// *index. An error when the database does not exist, when called from a subscriber during a flush or delivery,
// or when memory is short.
ErrCode SubscribePhysicsEvent(CPhWorld* world, CSymbol64 recordType, CSymbol64 key, const SPhEventCallable& callable,
                              i64* index);
// The subscriptions of the current world's database of recordType that a post along path reaches, counted under
// the registry lock; 0 without a world or a database.
u64 CountPhysicsEventSubscribers(CSymbol64 recordType, const char* path);
// Removes a subscription under the registry lock; an error on the flushing thread.
ErrCode UnsubscribePhysicsEvent(CPhWorld* world, CSymbol64 recordType, i64 index);
} // namespace NZyrEngine
