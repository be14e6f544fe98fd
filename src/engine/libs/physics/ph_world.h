#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"
#include "physics/ph_item_pool.h"
#include "physics/ph_zone.h"

#include <atomic>
#include <shared_mutex>

namespace NZyrEngine
{
class CAllocator;
class CPhWorldLink;

// A callback of an event-database registry entry: called as function(&pair, database).
struct SPhEventCallback
{
    u64 context = 0;
    void (*function)(SPhEventCallback* self, void* database) = nullptr;
};

// One entry of the world's event-database registry: one database per event-record type.
struct SPhEventDatabaseEntry
{
    CSymbol64 key;
    void* database = nullptr;
    // Called once when the world is destroyed.
    SPhEventCallback release;
    // Called after every world step (and by the zone frame): the flush of the database.
    SPhEventCallback afterStep;
};

// A removal asked for while the world delivered events, done once the delivery is over.
struct SPhPendingRemoval
{
    u32 zone;
    EPhItemKind kind;
    u32 index;
    u32 serial;
};

// The zone frame's hook: called with the world and the zone at the frame and again at the post-frame (second
// argument false, then true).
using PhZoneFrameHook = void (*)(void* context, CPhZone* zone, bool postFrame);

// The root of the physics simulation: the table of zones (slot 0 never holds
// one), the creation serial shared by every zone and item, the step limits,
// the registry of event databases and the step's timing statistics. Every
// operation of the physics code works on the current world, which the world's
// entry points make current for their duration. The world is driven from one
// thread (the frame thread); only the registry is shared with other threads,
// under its reader/writer lock (shared to raise, exclusive to add, subscribe
// and flush).
class CPhWorld
{
public:
    static constexpr u32 kInitialZoneCapacity = 5;
    static constexpr u32 kInitialEventDatabases = 16;
    static constexpr u64 kDefaultMaxStepUs = 10000000;
    static constexpr u64 kEngineMinStepUs = 33333;
    // The statistics restart once the accumulated step time passed this many microseconds.
    static constexpr u64 kStatisticsWindowUs = 3000000;
    // Bit 0 of flags: set while Step runs.
    static constexpr u32 kFlagStepping = 1;

    // An empty world whose zones and records come from allocator; not made current.
    explicit CPhWorld(CAllocator* allocator);
    // Destroys every zone, then releases the registry's databases.
    ~CPhWorld();
    CPhWorld(const CPhWorld&) = delete;
    CPhWorld& operator=(const CPhWorld&) = delete;

    // Constructs a zone in the first free slot (slot 1 first) and writes the slot to *zoneIndex; the zone is not
    // initialised. Returns zoneIndex, or null (nothing made) when the table cannot grow.
    u32* CreateZone(u32* zoneIndex);
    // Destroys the zone of a slot; nothing for slot 0, a slot out of range, a free slot or a zone already being
    // destroyed.
    void DestroyZone(u32 zoneIndex);
    // Advances every enabled, active zone by dtUs microseconds (0 does nothing at all).
    void Step(u64 dtUs);
    // Runs every registry entry's afterStep callback under the registry lock held exclusively.
    void RunAfterStepCallbacks();

    // The zone of a slot when it holds a live zone, else null (inline: every body's zone lookup comes here).
    CPhZone* GetZoneAt(u32 slot)
    {
        if (slot == 0 || slot >= m_zones.GetUsedCount())
            return nullptr;
        CPhZone* zone = m_zones.At(slot);
        return zone->self.index != kPhNoIndex ? zone : nullptr;
    }
    // The next creation serial (the counter is advanced first, so the first serial is 1).
    u32 NextSerial() { return ++m_serial; }
    // The creation serial last handed out.
    u32 GetSerial() const { return m_serial; }

    // The registry entry of a record type, null when none. The caller holds the registry lock.
    SPhEventDatabaseEntry* FindEventDatabase(CSymbol64 key);
    // Appends a registry entry; false when the registry cannot grow. The caller holds the lock exclusively.
    bool AddEventDatabase(const SPhEventDatabaseEntry& entry);
    // The registry lock.
    std::shared_mutex& GetRegistryLock() { return m_eventDatabasesLock; }
    // True on the thread that runs the after-step callbacks while it runs them: it already holds the registry
    // lock, so raises it makes are recorded for the next flush and subscriptions are refused.
    bool IsFlushingThread() const;
    // Queues a removal while events are delivered; false when nothing is being delivered (remove at once).
    bool DeferRemoval(u32 zone, EPhItemKind kind, u32 index);

    // Sets the hook that stands for the zone frame and post-frame (null: none).
    void SetZoneFrameHook(PhZoneFrameHook hook, void* context)
    {
        m_frameHook = hook;
        m_frameHookContext = context;
    }

    // The scene's view of this world (made with the world).
    IScenePhysicsWorld* GetSceneLink();

    CAllocator* GetAllocator() const { return m_allocator; }
    CPhItemPool<CPhZone>& GetZones() { return m_zones; }
    const CVector3& GetGravity() const { return m_offset; }
    void SetGravity(const CVector3& gravity) { m_offset = gravity; }
    // The ambient velocity every zone's bodies move with (units per second; zero at construction).
    const CVector3& GetAmbientVelocity() const { return m_ambientVelocity; }
    void SetAmbientVelocity(const CVector3& velocity) { m_ambientVelocity = velocity; }
    u64 GetMaxStepUs() const { return m_maxStepUs; }
    void SetMaxStepUs(u64 us) { m_maxStepUs = us; }
    u64 GetMinStepUs() const { return m_minStepUs; }
    void SetMinStepUs(u64 us) { m_minStepUs = us; }
    u32 GetFlags() const { return m_flags; }
    u64 GetTotalStepUs() const { return m_totalStepUs; }
    u64 GetStepCount() const { return m_stepCount; }
    u64 GetLastStepUs() const { return m_lastStepUs; }
    u64 GetStepUs() const { return m_stepUs; }
    u64 GetRequestUs() const { return m_requestUs; }
    f32 GetDt() const { return m_dt; }
    f32 GetInvDt() const { return m_invDt; }
    f32 GetRequestDt() const { return m_requestDt; }
    f32 GetInvRequestDt() const { return m_invRequestDt; }
    u32 GetEventDatabaseCount() const { return static_cast<u32>(m_eventDatabases.Count()); }

private:
    void StepZone(u32 slot, u64 dtUs);
    void ApplyPendingRemovals();

    CAllocator* m_allocator;
    CPhItemPool<CPhZone> m_zones;
    // The world offset of the zones: the world's gravity.
    CVector3 m_offset = {0.0f, 0.0f, 0.0f};
    CVector3 m_ambientVelocity = {0.0f, 0.0f, 0.0f};
    u64 m_maxStepUs = kDefaultMaxStepUs;
    u64 m_minStepUs = 0;
    u32 m_serial = 0;
    u32 m_flags = 0;
    CArray<SPhEventDatabaseEntry> m_eventDatabases;
    std::shared_mutex m_eventDatabasesLock;
    u64 m_totalStepUs = 0;
    u64 m_stepCount = 0;
    u64 m_lastStepUs = 0;
    u64 m_stepUs = 0;
    u64 m_requestUs = 0;
    f32 m_dt = 0.0f;
    f32 m_invDt = 0.0f;
    f32 m_requestDt = 0.0f;
    f32 m_invRequestDt = 0.0f;
    PhZoneFrameHook m_frameHook = nullptr;
    void* m_frameHookContext = nullptr;
    // The thread that runs the after-step callbacks, kNoThreadId when none does.
    std::atomic<u64> m_flushingThread{~0ull};
    // Set while a zone frame runs: queued removals wait for its post-frame.
    bool m_inZoneFrame = false;
    CArray<SPhPendingRemoval> m_pendingRemovals;
    CPhWorldLink* m_link = nullptr;
};

// The current world, null when none.
CPhWorld* GetCurrentPhWorld();
// Makes world (or null) the current world.
void SetCurrentPhWorld(CPhWorld* world);

// Makes a world current for a scope and restores the previous one at its end.
class CPhWorldScope
{
public:
    explicit CPhWorldScope(CPhWorld* world) : m_previous(GetCurrentPhWorld()) { SetCurrentPhWorld(world); }
    ~CPhWorldScope() { SetCurrentPhWorld(m_previous); }
    CPhWorldScope(const CPhWorldScope&) = delete;
    CPhWorldScope& operator=(const CPhWorldScope&) = delete;

private:
    CPhWorld* m_previous;
};
} // namespace NZyrEngine
