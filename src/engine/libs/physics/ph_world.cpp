/*
 * Steps the zones of a physics world and delivers its events. Step walks the zone slots in order;
 * for each zone StepZone works out the step times, stores them in the world for the zone to read,
 * runs the frame and then the post-frame. Calls that create, destroy or step zones make this world
 * current, because zone code looks the world up for serials and times. Removals requested by event
 * callbacks are queued with the item's serial and carried out after delivery.
 */
#include "physics/ph_world.h"

#include "containers/date_time.h"
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "os/thread.h"
#include "physics/ph_world_link.h"

#include <mutex>

namespace NZyrEngine
{
namespace
{
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees what
// was written before it was set.
std::atomic<CPhWorld*> g_currentWorld{nullptr};
} // namespace

CPhWorld* GetCurrentPhWorld()
{
    return g_currentWorld.load(std::memory_order_acquire);
}

void SetCurrentPhWorld(CPhWorld* world)
{
    g_currentWorld.store(world, std::memory_order_release);
}

// The initialisers of the pool and the arrays read m_allocator, which works because it is declared
// ahead of them in the class.
CPhWorld::CPhWorld(CAllocator* allocator)
    : m_allocator(allocator != nullptr ? allocator : GetCurrentAllocator()), m_zones(0, m_allocator),
      m_eventDatabases(SArrayParams{kInitialEventDatabases, kInitialEventDatabases, m_allocator}),
      m_pendingRemovals(SArrayParams{0, 16, m_allocator})
{
    CAllocatorScope scope(m_allocator);
    m_zones.Reserve(kInitialZoneCapacity);
    // Slot 0 never holds a zone: zones take slots 1 and up.
    m_zones.ReserveUnusedSlot();
    m_link = NewWith<CPhWorldLink>(m_allocator, this);
}

CPhWorld::~CPhWorld()
{
    {
        CPhWorldScope current(this);
        CAllocatorScope scope(m_allocator);
        // Freed slots stay inside the used range, so each one is tested for a live zone before it
        // is released.
        for (u32 slot = 1; slot < m_zones.GetUsedCount(); ++slot)
        {
            CPhZone* zone = m_zones.At(slot);
            if (zone->self.index != kPhNoIndex)
                zone->Release();
        }
        m_zones.Empty();
    }
    // The databases go after the zones, so registry entries still exist while zone items are torn
    // down.
    for (SPhEventDatabaseEntry& entry : m_eventDatabases)
    {
        if (entry.release.function != nullptr)
            entry.release.function(&entry.release, entry.database);
    }
    m_eventDatabases.Free();
    m_pendingRemovals.Free();
    // The link's destructor asks this world for its allocator, so it has to run while the world's
    // members are still alive.
    DeleteWith(m_allocator, m_link);
}

u32* CPhWorld::CreateZone(u32* zoneIndex)
{
    CPhWorldScope current(this);
    CAllocatorScope scope(m_allocator);
    // The serial is drawn before the slot, so a creation that fails still uses one up.
    const u32 serial = NextSerial();
    CPhZone* zone = m_zones.Allocate(kPhNoIndex, serial);
    if (zone == nullptr)
        return nullptr;
    *zoneIndex = zone->self.index;
    // The scene's view of the slot; a zone whose view cannot be made is still a zone of the world.
    if (m_link != nullptr)
        m_link->AddView(*zoneIndex);
    return zoneIndex;
}

void CPhWorld::DestroyZone(u32 zoneIndex)
{
    if (zoneIndex == 0 || zoneIndex >= m_zones.GetUsedCount())
        return;
    CPhWorldScope current(this);
    CAllocatorScope scope(m_allocator);
    m_zones.Free(zoneIndex);
}

void CPhWorld::Step(u64 dtUs)
{
    if (dtUs == 0)
        return;
    CPhWorldScope current(this);
    const i64 start = GetPerformanceCounter();
    m_flags |= kFlagStepping;
    // The count is read once: a zone made during this step in a slot past it is first stepped by
    // the next Step.
    const u32 used = m_zones.GetUsedCount();
    for (u32 slot = 1; slot < used; ++slot)
        StepZone(slot, dtUs);
    m_flags &= ~kFlagStepping;
    // The test comes before this step is added. A total of 3,000,001 restarts at zero, and this
    // step becomes the first of the new window.
    if (m_totalStepUs > kStatisticsWindowUs)
    {
        m_totalStepUs = 0;
        m_stepCount = 0;
    }
    const u64 ticks = static_cast<u64>(GetPerformanceCounter() - start);
    // Multiplying first keeps the fraction of a second in integer arithmetic: 25,000 ticks at
    // 10,000,000 per second give 2,500 microseconds.
    const u64 elapsed = ticks * 1000000ull / static_cast<u64>(GetPerformanceFrequency());
    m_lastStepUs = elapsed;
    m_totalStepUs += elapsed;
    ++m_stepCount;
    RunAfterStepCallbacks();
}

void CPhWorld::StepZone(u32 slot, u64 dtUs)
{
    CPhZone* zone = GetZoneAt(slot);
    if (zone == nullptr || !zone->IsActive() || (zone->zoneFlags & CPhZone::kZoneFlagEnabled) == 0)
        return;
    // The zone's fixed step, or else the world's minimum, raises a short step, and the maximum is
    // applied last, so it wins over both. With dtUs 4,000, a fixed step of 16,000 and the default
    // maximum, step is 16,000 while request stays 4,000.
    const u64 lower = zone->fixedStepUs != 0 ? zone->fixedStepUs : m_minStepUs;
    u64 step = dtUs > lower ? dtUs : lower;
    step = step < m_maxStepUs ? step : m_maxStepUs;
    const u64 request = dtUs < m_maxStepUs ? dtUs : m_maxStepUs;
    m_stepUs = step;
    m_requestUs = request;
    m_dt = static_cast<f32>(step) * 1e-6f;
    // Step has turned away a dtUs of 0, so the divisors are non-zero as long as the maximum step
    // is.
    m_invDt = 1.0f / m_dt;
    m_requestDt = static_cast<f32>(request) * 1e-6f;
    m_invRequestDt = 1.0f / m_requestDt;
    m_inZoneFrame = true;
    // The zone frame, then the hook that observes it.
    zone->RunFrame();
    if (m_frameHook != nullptr)
        m_frameHook(m_frameHookContext, zone, false);
    // Items created by the hook may have moved the zone table: resolve the slot again.
    if ((zone = GetZoneAt(slot)) != nullptr)
    {
        zone->PostFrame();
        if (m_frameHook != nullptr)
            m_frameHook(m_frameHookContext, zone, true);
    }
    m_inZoneFrame = false;
    ApplyPendingRemovals();
}

void CPhWorld::RunAfterStepCallbacks()
{
    {
        std::unique_lock lock(m_eventDatabasesLock);
        // Relaxed order is enough: a thread only has to recognise its own id, which it stored
        // itself.
        m_flushingThread.store(CSysThread::GetCurrentId(), std::memory_order_relaxed);
        for (u64 i = 0; i < m_eventDatabases.Count(); ++i)
        {
            SPhEventDatabaseEntry& entry = m_eventDatabases[i];
            if (entry.afterStep.function != nullptr)
                entry.afterStep.function(&entry.afterStep, entry.database);
        }
        m_flushingThread.store(kNoThreadId, std::memory_order_relaxed);
    }
    // When called from inside a zone frame the queue is left alone, and StepZone empties it after
    // the post-frame.
    if (!m_inZoneFrame)
        ApplyPendingRemovals();
}

bool CPhWorld::IsFlushingThread() const
{
    return m_flushingThread.load(std::memory_order_relaxed) == CSysThread::GetCurrentId();
}

bool CPhWorld::DeferRemoval(u32 zone, EPhItemKind kind, u32 index)
{
    if (!IsFlushingThread())
        return false;
    const CPhZone* record = GetZoneAt(zone);
    // With no zone there is nothing to remove; true tells the caller that the request has been
    // dealt with.
    if (record == nullptr)
        return true;
    CAllocatorScope scope(m_allocator);
    m_pendingRemovals.Add(SPhPendingRemoval{zone, kind, index, record->GetSlotSerial(kind, index)});
    return true;
}

void CPhWorld::ApplyPendingRemovals()
{
    // A removal names its item by slot and serial: an item that is gone, or whose slot was reused, stays.
    for (u64 i = 0; i < m_pendingRemovals.Count(); ++i)
    {
        // The entry is copied, so the loop holds no reference into the queue while an item is torn
        // down. Serial 0 marks a slot that was already free when the removal was queued.
        const SPhPendingRemoval removal = m_pendingRemovals[i];
        CPhZone* zone = GetZoneAt(removal.zone);
        if (zone != nullptr && removal.serial != 0 &&
            zone->GetSlotSerial(removal.kind, removal.index) == removal.serial)
            zone->RemoveItemNow(removal.kind, removal.index);
    }
    m_pendingRemovals.Clear();
}

SPhEventDatabaseEntry* CPhWorld::FindEventDatabase(CSymbol64 key)
{
    for (SPhEventDatabaseEntry& entry : m_eventDatabases)
    {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

bool CPhWorld::AddEventDatabase(const SPhEventDatabaseEntry& entry)
{
    CAllocatorScope scope(m_allocator);
    return m_eventDatabases.Add(entry) != nullptr;
}

IScenePhysicsWorld* CPhWorld::GetSceneLink()
{
    return m_link;
}
} // namespace NZyrEngine
