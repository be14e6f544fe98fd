/*
 * Turns physics happenings into '|'-separated paths and posts them, with a record as payload, to
 * the current world's database for that record type. The raise functions check their input, format
 * a path and end in PostPhysicsEvent, which finds the database and picks the locking. Databases
 * are made on request and entered in the world's registry with callbacks that flush and release
 * them. The registry lock is taken shared to raise or count and exclusively to create, subscribe
 * or unsubscribe. The thread that flushes already holds it, so each entry point that would lock
 * asks IsFlushingThread first.
 */
#include "physics/event_records.h"

#include "containers/error.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace NZyrEngine
{
namespace
{
// Path buffers hold 127 characters and the terminator.
constexpr u64 kPathBytes = 128;

using Path = char[kPathBytes];

// Must name the same allocator as GetOrCreateEventDatabase, which made the database.
void ReleaseDatabase(SPhEventCallback*, void* database)
{
    CAllocator* allocator = GetStandardAllocator(0);
    DeleteWith(allocator, static_cast<CEventDBT_*>(database));
}

// Registered as the afterStep callback; this is how recorded events reach their subscribers.
void FlushDatabase(SPhEventCallback*, void* database)
{
    static_cast<CEventDBT_*>(database)->Flush();
}

// The caller holds the registry lock or is the flushing thread, so the entry cannot change during
// the lookup.
CEventDBT_* FindDatabase(CPhWorld* world, CSymbol64 recordType)
{
    SPhEventDatabaseEntry* entry = world->FindEventDatabase(recordType);
    return entry != nullptr ? static_cast<CEventDBT_*>(entry->database) : nullptr;
}

ErrCode RefuseOnFlushingThread(const char* what)
{
    return ZYR_RAISE(kCodeError, "Physics events: %s from a subscriber while the databases are flushed is refused",
                     what);
}
} // namespace

void PostPhysicsEvent(CSymbol64 recordType, const char* path, const void* payload, u32 mode)
{
    CPhWorld* world = GetCurrentPhWorld();
    if (world == nullptr)
        return;
    // Locking again on the thread that holds the lock could deadlock. The requested mode is
    // overridden: even an immediate raise is recorded, and it waits for the next flush.
    if (world->IsFlushingThread())
    {
        if (CEventDBT_* database = FindDatabase(world, recordType))
            database->RaisePath(path, payload, kPhEventRecorded);
        return;
    }
    CEventDBT_* database = nullptr;
    {
        // Shared is enough for recorded raises, as the database's own delivery lock puts them in
        // order; several threads can raise at the same time.
        std::shared_lock lock(world->GetRegistryLock());
        database = FindDatabase(world, recordType);
        if (database != nullptr && mode == kPhEventRecorded)
        {
            database->RaisePath(path, payload, mode);
            return;
        }
    }
    // Databases live as long as the world: immediate delivery runs without the lock, so that subscribers may
    // raise and remove items.
    if (database != nullptr)
        database->RaisePath(path, payload, mode);
}

// The path runs from general to specific: kind, descriptor symbol in hex, then the body's index,
// serial and zone, as in "contact|1f|12|3|0". A subscriber to "contact|1f" hears contacts of every
// body with that descriptor.
void SPhCollisionEventRecord::Raise(u32 kind) const
{
    const CPhContact* record = PhGetContact(contact);
    if (record == nullptr || kind > 1)
        return;
    // Any side other than 0 selects the second body.
    const CPhBody* body = PhGetBody(side == 0 ? record->bodyA : record->bodyB);
    if (body == nullptr)
        return;
    // The longest text here is "collision" with 16 hex digits and three 10-digit numbers, 59
    // characters, well within the buffer.
    Path path = {};
    std::snprintf(path, kPathBytes, "%s|%llx|%u|%u|%u", kPhEventKindNames[kind],
                  static_cast<unsigned long long>(body->descriptorSymbol.Value()), body->self.index, body->self.serial,
                  body->self.zone);
    // Recording copies the payload, so this object need not outlive the call.
    PostPhysicsEvent(kTypeSymbol, path, this, kPhEventRecorded);
}

void SPhSeparatedEventRecord::Raise(u32 kind) const
{
    if (kind > 2)
        return;
    Path path = {};
    // Kinds 0 to 2 read table entries 2 to 4, so kind 1 gives "collisionfailure". The other item
    // is not part of the path; subscribers find it in the payload.
    std::snprintf(path, kPathBytes, "%s|%u|%u|%u", kPhEventKindNames[2 + kind], self.index, self.serial, self.zone);
    PostPhysicsEvent(kTypeSymbol, path, this, kPhEventRecorded);
}

void SPhRegionEventRecord::Raise(u32 eventKind, u32 mode)
{
    const CPhRegionEvent* record = PhGetRegionEvent(region);
    if (record == nullptr || eventKind > 1)
        return;
    // Must be set before the post, which may copy the record or hand it to subscribers at once.
    kind = eventKind;
    Path path = {};
    // The kind comes last here, unlike in the other paths: in "region|2a|4|1|0|enter", a
    // subscriber to "region|2a|4|1|0" hears both entering and leaving of that region.
    std::snprintf(path, kPathBytes, "region|%llx|%u|%u|%u|%s", static_cast<unsigned long long>(record->tag.Value()),
                  record->self.index, record->self.serial, record->self.zone, kPhRegionKindNames[eventKind]);
    PostPhysicsEvent(kTypeSymbol, path, this, mode);
}

void RaiseCompoundEvent(u32 kind, const SPhItemHandle& compound, const SPhItemHandle& part, f32 damageDelta, f32 damage,
                        f32 damageLimit)
{
    if (kind > 2 || PhGetCompound(compound) == nullptr || PhGetItem(part) == nullptr)
        return;
    // A local record will do, because recorded posts copy it before they return.
    SPhCompoundEventRecord record;
    record.compound = compound;
    record.part = part;
    record.damageDelta = damageDelta;
    record.damage = damage;
    record.damageLimit = damageLimit;
    // Compound names start at table entry 5: kind 0 is "strain", kind 2 is entry 7, "fractured".
    const char* name = kPhEventKindNames[5 + kind];
    Path path = {};
    // A fracture puts the compound first, so one prefix such as "fractured|8|2" covers every
    // fragment of compound 8 with serial 2. Strain and detachment put the part first, so a prefix
    // follows one part.
    if (kind == 2)
        std::snprintf(path, kPathBytes, "%s|%u|%u|%u|%u|%u", name, compound.index, compound.serial, part.index,
                      part.serial, part.zone);
    else
        std::snprintf(path, kPathBytes, "%s|%u|%u|%u|%u|%u", name, part.index, part.serial, compound.index,
                      compound.serial, part.zone);
    PostPhysicsEvent(SPhCompoundEventRecord::kTypeSymbol, path, &record, kPhEventRecorded);
}

namespace
{
// Raises a compound event whose path names only the compound: "connectionbroken" (3) and "alldetached" (4).
void RaiseWholeCompoundEvent(const SPhCompoundEventRecord& record, u32 kind, u32 mode)
{
    // Only the compound must resolve; part handles in the record are passed on unchecked.
    if (PhGetCompound(record.compound) == nullptr)
        return;
    Path path = {};
    // Kinds 3 and 4 read table entries 8 and 9.
    std::snprintf(path, kPathBytes, "%s|%u|%u|%u", kPhEventKindNames[5 + kind], record.compound.index,
                  record.compound.serial, record.compound.zone);
    PostPhysicsEvent(SPhCompoundEventRecord::kTypeSymbol, path, &record, mode);
}
} // namespace

// The two parts travel in the payload alone, so subscribers can select by compound but not by
// part. The damage fields stay 0.
void RaiseCompoundConnectionBroken(const SPhItemHandle& compound, const SPhItemHandle& a, const SPhItemHandle& b,
                                   const CVector3& point)
{
    SPhCompoundEventRecord record;
    record.compound = compound;
    record.part = a;
    record.other = b;
    record.point = point;
    RaiseWholeCompoundEvent(record, 3, kPhEventRecorded);
}

// Subscribers run before this returns, except on the flushing thread, where the event is recorded.
// The part and other handles stay null.
void RaiseCompoundAllDetached(const SPhItemHandle& compound, const CVector3& centre, const CVector3& lastVector)
{
    SPhCompoundEventRecord record;
    record.compound = compound;
    record.point = centre;
    record.vector = lastVector;
    RaiseWholeCompoundEvent(record, 4, kPhEventImmediate);
}

namespace
{
// The path of solver hook hook (below 3) of zone zoneIndex.
void CustomConstraintPath(Path path, u32 hook, u32 zoneIndex)
{
    // The array parameter is really a pointer, so the size has to come from kPathBytes;
    // sizeof(path) would give the size of a pointer.
    std::snprintf(path, kPathBytes, "solver|custom|%s|%u", kPhSolverHookNames[hook], zoneIndex);
}
} // namespace

// In immediate delivery subscribers receive the caller's own record, not a copy, so it must stay
// valid for the whole call.
void RaiseCustomConstraintEvent(SPhCustomConstraintEventRecord* record, u32 hook, u32 zoneIndex, f32 value)
{
    if (hook > 2)
        return;
    record->value = value;
    Path path = {};
    CustomConstraintPath(path, hook, zoneIndex);
    PostPhysicsEvent(SPhCustomConstraintEventRecord::kTypeSymbol, path, record, kPhEventImmediate);
}

// Builds its path with the same helper as the raise, so the count covers the same keys: for hook 1
// and zone 2, "solver|custom|preext|2", its three prefixes and the root.
u64 CountCustomConstraintSubscribers(u32 hook, u32 zoneIndex)
{
    if (hook > 2)
        return 0;
    Path path = {};
    CustomConstraintPath(path, hook, zoneIndex);
    return CountPhysicsEventSubscribers(SPhCustomConstraintEventRecord::kTypeSymbol, path);
}

void RaiseExternalSolverEvent(SPhExternalSolverEventRecord* record, u32 zoneIndex)
{
    *record = {};
    Path path = {};
    // Shares the "solver" prefix with the custom hooks but goes to another record type's database,
    // so a subscriber to "solver" there hears none of these events.
    std::snprintf(path, kPathBytes, "solver|external|%u", zoneIndex);
    PostPhysicsEvent(SPhExternalSolverEventRecord::kTypeSymbol, path, record, kPhEventImmediate);
}

CEventDBT_* GetOrCreateEventDatabase(CPhWorld* world, CSymbol64 recordType, PhMakeEventDatabaseFn make, ErrCode* error)
{
    if (world->IsFlushingThread())
    {
        const ErrCode code = RefuseOnFlushingThread("making an event database");
        if (error != nullptr)
            *error = code;
        return nullptr;
    }
    // Lookup and creation happen under one exclusive lock; otherwise two threads could both miss
    // the database and make one each.
    std::unique_lock lock(world->GetRegistryLock());
    if (CEventDBT_* database = FindDatabase(world, recordType))
        return database;
    CAllocator* allocator = GetStandardAllocator(0);
    CEventDBT_* database = make(allocator);
    SPhEventDatabaseEntry entry;
    entry.key = recordType;
    entry.database = database;
    entry.release.function = &ReleaseDatabase;
    entry.afterStep.function = &FlushDatabase;
    // An entry the registry did not take will not be released by it, so the database is deleted
    // here.
    if (database == nullptr || !world->AddEventDatabase(entry))
    {
        DeleteWith(allocator, database);
        const ErrCode code =
            ZYR_RAISE(kCodeError, "Physics events: no memory for the database of %s", CSymbol64::ToString(recordType));
        if (error != nullptr)
            *error = code;
        return nullptr;
    }
    return database;
}

ErrCode SubscribePhysicsEvent(CPhWorld* world, CSymbol64 recordType, CSymbol64 key, const SPhEventCallable& callable,
                              i64* index)
{
    if (world->IsFlushingThread())
        return RefuseOnFlushingThread("subscribing");
    // Subscribe changes the key table and chains without taking the delivery lock, so concurrent
    // counts must be shut out by the exclusive lock.
    std::unique_lock lock(world->GetRegistryLock());
    CEventDBT_* database = FindDatabase(world, recordType);
    if (database == nullptr)
        return ZYR_RAISE(kCodeError, "Physics events: no database of %s to subscribe to",
                         CSymbol64::ToString(recordType));
    const i64 made = database->Subscribe(key, callable);
    // On failure *index keeps its old value, so callers must look at the returned code first.
    if (made < 0)
        return ZYR_RAISE(kCodeError,
                         "Physics events: a subscription to %s was refused (a subscriber is being called "
                         "or memory is short)",
                         CSymbol64::ToString(recordType));
    *index = made;
    return kOk;
}

u64 CountPhysicsEventSubscribers(CSymbol64 recordType, const char* path)
{
    CPhWorld* world = GetCurrentPhWorld();
    if (world == nullptr)
        return 0;
    // Same count as below, without the lock that this thread already holds.
    if (world->IsFlushingThread())
    {
        const CEventDBT_* database = FindDatabase(world, recordType);
        return database != nullptr ? database->CountPathSubscribers(path) : 0;
    }
    std::shared_lock lock(world->GetRegistryLock());
    const CEventDBT_* database = FindDatabase(world, recordType);
    return database != nullptr ? database->CountPathSubscribers(path) : 0;
}

ErrCode UnsubscribePhysicsEvent(CPhWorld* world, CSymbol64 recordType, i64 index)
{
    if (world->IsFlushingThread())
        return RefuseOnFlushingThread("unsubscribing");
    std::unique_lock lock(world->GetRegistryLock());
    // A missing database or an index that names no subscription still gives kOk, so the result
    // does not prove that something was removed.
    if (CEventDBT_* database = FindDatabase(world, recordType))
        database->Unsubscribe(index);
    return kOk;
}
} // namespace NZyrEngine
